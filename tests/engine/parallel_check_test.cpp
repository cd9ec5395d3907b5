// The batch analysis and the run's all-or-nothing check probe many files at
// once (one at a time on a spinning disk): the answers must be those of a
// probe of one file after another, and a cancel must still stop them, within
// one block of a hash however large the file.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "engine/analysis.h"
#include "engine/history.h"
#include "engine/recovery.h"
#include "fixture.h"
#include "lib/rename_commands.h"
#include "platform/forwarding_file_ops.h"

namespace brindle::test {
namespace {

constexpr int kFiles = 24;

std::string source(int i) { return "IMG_" + std::to_string(100 + i) + ".jpg"; }
std::string target(int i) { return "trip " + std::to_string(i) + ".jpg"; }

// Runs a real batch over kFiles files of distinct content and returns its id.
std::string run_large_batch(Tree& t) {
  std::vector<std::pair<std::string, std::string>> renames;
  for (int i = 0; i < kFiles; ++i) {
    t.put(source(i), "content of picture " + std::to_string(i) + std::string(static_cast<size_t>(i) * 997, 'p'));
    renames.emplace_back(source(i), target(i));
  }
  ExecuteContext ctx{t.journals, t.authorize().path, t.plan(renames), new_uuid_v4(), nullptr,
                     std::make_shared<std::atomic<bool>>(false), {}};
  Result<ExecuteOutcome> r = execute_plan(ctx);
  EXPECT_TRUE(r.ok()) << r.error();
  return ctx.batch_id;
}

// The recovery report and the detail as the page receives them.
std::string both_views(const Tree& t, const std::string& id, unsigned threads) {
  EngineEnv env;
  env.probe_threads = threads;
  Result<RecoveryReport> report = build_recovery_report(env, t.journal(id));
  Result<BatchDetail> detail = load_batch_detail(env, id);
  return (report ? recovery_report_to_json(*report).dump() : "error: " + report.error()) + "\n" +
         (detail ? batch_detail_to_json(*detail).dump() : "error: " + detail.error());
}

TEST(ParallelAnalysis, GivesTheReportOfAProbeOfOneFileAfterAnother) {
  struct Case {
    const char* name;
    std::function<void(Tree&, const std::string& id)> change;  // applied to every third item
    const char* state_of_changed;
  };
  const std::vector<Case> cases = {
      {"renamed", [](Tree&, const std::string&) {}, "renamed"},
      {"undone",
       [](Tree&, const std::string& id) {
         std::vector<uint64_t> every_third;
         for (uint64_t i = 0; i < kFiles; i += 3) every_third.push_back(i);
         AppState state;
         Result<Json> u = cmd_rename_undo(state, id, every_third);
         ASSERT_TRUE(u.ok()) << u.error();
       },
       "undone"},
      {"moved out of the folder",
       [](Tree& t, const std::string&) {
         for (int i = 0; i < kFiles; i += 3) fs::rename(t.root / target(i), t.base / target(i));
       },
       "manual"},
      {"renamed back outside the program",
       [](Tree& t, const std::string&) {
         for (int i = 0; i < kFiles; i += 3) fs::rename(t.root / target(i), t.root / source(i));
       },
       "manual"},
      {"replaced by a copy",
       [](Tree& t, const std::string&) {
         for (int i = 0; i < kFiles; i += 3) {
           const std::string c = read_text(t.root / target(i));
           fs::remove(t.root / target(i));
           t.put(target(i), c);
         }
       },
       "manual"},
      {"missing",
       [](Tree& t, const std::string&) {
         for (int i = 0; i < kFiles; i += 3) fs::remove(t.root / target(i));
       },
       "manual"},
      {"unreadable (a pipe under the name)",
       [](Tree& t, const std::string&) {
         for (int i = 0; i < kFiles; i += 3) {
           fs::remove(t.root / target(i));
           ASSERT_EQ(::mkfifo((t.root / target(i)).c_str(), 0600), 0);
         }
       },
       "manual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    const std::string id = run_large_batch(t);
    c.change(t, id);
    const std::string one_by_one = both_views(t, id, 1);
    EXPECT_EQ(both_views(t, id, 8), one_by_one);
    EXPECT_EQ(both_views(t, id, 3), one_by_one);

    Result<RecoveryReport> r = build_recovery_report(EngineEnv{}, t.journal(id));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->items.size(), static_cast<size_t>(kFiles));
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_EQ(item_state_name(r->items[i].state.kind), i % 3 == 0 ? c.state_of_changed : "renamed") << i;
    }
  }
}

// Counts probes and raises the cancel flag at the n-th.
class CancelAtProbe : public ForwardingFileOps {
 public:
  CancelAtProbe(std::shared_ptr<std::atomic<bool>> flag, int at) : flag_(std::move(flag)), at_(at) {}
  ProbeResult probe_name(const DirHandle& dir, const std::string& name, const HashStop& stop) override {
    if (++probes == at_) flag_->store(true);
    return inner_.probe_name(dir, name, stop);
  }
  std::atomic<int> probes{0};

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  const int at_;
};

TEST(ParallelAnalysis, ACancelStopsTheProbesAndTheUndoWritesNothing) {
  Tree t;
  const std::string id = run_large_batch(t);
  const auto before = t.files();
  constexpr unsigned kWidth = 4;
  constexpr int kAt = 6;

  auto flag = std::make_shared<std::atomic<bool>>(false);
  CancelAtProbe ops(flag, kAt);
  EngineEnv env;
  env.files = &ops;
  env.probe_threads = kWidth;
  Result<BatchAnalysis> a = analyze_batch_journal(env, t.journal(id), flag.get());
  EXPECT_TRUE(a.is(ErrorCode::kCancelled));
  // Each thread ends the item it is on (two probes) and begins no other.
  EXPECT_LE(ops.probes.load(), kAt + 2 * static_cast<int>(kWidth) + 1);

  AppState state;
  CancelAtProbe undo_ops(state.cancel_requested, kAt);
  state.env.files = &undo_ops;
  state.env.probe_threads = kWidth;
  Result<Json> u = cmd_rename_undo(state, id, std::nullopt);
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(*u, Json::array());
  EXPECT_EQ(t.journal_names().size(), 1u);  // no undo journal
  EXPECT_EQ(t.files(), before);
}

// Holds the probe of `slow` until the probe of `fast` has returned, and
// records the order in which probes return.
class SlowFirstProbe : public ForwardingFileOps {
 public:
  SlowFirstProbe(std::string slow, std::string fast) : slow_(std::move(slow)), fast_(std::move(fast)) {}
  ProbeResult probe_name(const DirHandle& dir, const std::string& name, const HashStop& stop) override {
    ProbeResult r = inner_.probe_name(dir, name, stop);
    std::unique_lock<std::mutex> lock(mu_);
    if (name == slow_) {
      // Bounded only so that a check that never runs the two at once fails
      // the order assertion instead of hanging.
      cv_.wait_for(lock, std::chrono::seconds(30), [&] { return fast_done_; });
    }
    if (name == fast_) fast_done_ = true;
    returned.push_back(name);
    cv_.notify_all();
    return r;
  }
  std::vector<std::string> returned;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string slow_, fast_;
  bool fast_done_ = false;
};

TEST(ParallelCheck, TheFirstMismatchInPlanOrderRefusesEvenWhenALaterOneFinishesFirst) {
  Tree t;
  AppState state;
  RecordingSink sink;
  const std::string id = t.store_plan(state, t.three_file_plan());
  t.put("b.txt", "BETA");  // changed, same size
  fs::remove(t.root / "c.txt");
  SlowFirstProbe ops("b.txt", "c.txt");
  state.env.files = &ops;
  state.env.probe_threads = 3;
  EXPECT_EQ(cmd_rename_execute(state, sink, id).error(), "预览失效：b.txt 在预览后被修改或替换，整批拒绝");
  const auto& order = ops.returned;
  const auto at = [&](const char* n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  ASSERT_EQ(order.size(), 3u);
  EXPECT_LT(at("c.txt"), at("b.txt"));
  EXPECT_TRUE(t.journal_names().empty());
  EXPECT_EQ(t.files(), (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"b.txt", "BETA"}}));
}

// What this process has read so far with read(2) and pread(2), every thread
// included: the bytes a hash costs, counted whatever the machine's speed.
uint64_t bytes_read_by_process() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// Raises the cancel flag from a thread of its own once the process has read
// `after` more bytes than when it was made, as the page's cancel arrives
// while a large file is being hashed. Watching ends when it is destroyed.
class CancelWhileReading {
 public:
  CancelWhileReading(std::atomic<bool>& flag, uint64_t after)
      : start_(bytes_read_by_process()), thread_([this, &flag, after] {
          while (!done_.load()) {
            if (bytes_read_by_process() - start_ >= after) {
              flag.store(true);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~CancelWhileReading() {
    done_.store(true);
    thread_.join();
  }
  // Bytes the process read since this was made.
  uint64_t bytes_read() const { return bytes_read_by_process() - start_; }

 private:
  std::atomic<bool> done_{false};
  const uint64_t start_;
  std::thread thread_;
};

// Sparse: reading it costs what reading zeros costs, without the disk space.
constexpr uint64_t kLargeFile = uint64_t{4} << 30;
constexpr uint64_t kCancelAfter = uint64_t{1} << 20;

void make_large_file(const fs::path& p) {
  write_text(p, "");
  fs::resize_file(p, kLargeFile);
}

TEST(CancelDuringAHash, TheCheckAnswersTheCancelWithoutHashingTheWholeFile) {
  Tree t;
  t.put("a.txt", "alpha");
  t.put("b.bin", "small at the preview");
  AppState state;
  RecordingSink sink;
  const std::string id = t.store_plan(state, t.plan({{"a.txt", "x.txt"}, {"b.bin", "y.bin"}}));
  fs::remove(t.root / "b.bin");
  make_large_file(t.root / "b.bin");

  Result<Json> r = [&] {
    CancelWhileReading cancel(*state.cancel_requested, kCancelAfter);
    Result<Json> out = cmd_rename_execute(state, sink, id);
    EXPECT_LT(cancel.bytes_read(), kLargeFile / 4);
    return out;
  }();
  EXPECT_EQ(r.error(), "已取消");
  EXPECT_TRUE(t.journal_names().empty());
  EXPECT_TRUE(fs::exists(t.root / "a.txt"));
}

// Records each probe's name and whether its hash was stopped.
class ProbeLog : public ForwardingFileOps {
 public:
  ProbeResult probe_name(const DirHandle& dir, const std::string& name, const HashStop& stop) override {
    ProbeResult r = inner_.probe_name(dir, name, stop);
    std::lock_guard<std::mutex> lock(mu_);
    (std::holds_alternative<ProbeStopped>(r) ? stopped : finished).insert(name);
    return r;
  }
  std::set<std::string> finished, stopped;

 private:
  std::mutex mu_;
};

// With the large file first, the stop also leaves every later item
// unprobed. With it last (and one thread), every other item is judged by the
// time its hash stops: only the stopped item keeps the analysis from
// answering.
TEST(CancelDuringAHash, TheAnalysisAnswersAsForAStopBetweenFiles) {
  for (const int large : {0, kFiles - 1}) {
    Tree t;
    const std::string id = run_large_batch(t);
    fs::remove(t.root / target(large));
    make_large_file(t.root / target(large));

    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE("large file at " + std::to_string(large) + ", threads " + std::to_string(threads));
      std::atomic<bool> flag{false};
      ProbeLog log;
      EngineEnv env;
      env.files = &log;
      env.probe_threads = threads;
      CancelWhileReading cancel(flag, kCancelAfter);
      Result<BatchAnalysis> a = analyze_batch_journal(env, t.journal(id), &flag);
      EXPECT_LT(cancel.bytes_read(), kLargeFile / 4);
      ASSERT_TRUE(a.is(ErrorCode::kCancelled)) << (a.ok() ? std::to_string(a->items.size()) + " items judged" : a.error());
      EXPECT_EQ(a.error(), "已取消");
      EXPECT_EQ(log.stopped.count(target(large)), 1u);
      if (large == kFiles - 1 && threads == 1) {
        EXPECT_EQ(log.stopped.size(), 1u);
        for (int i = 0; i < large; ++i) EXPECT_EQ(log.finished.count(target(i)), 1u) << target(i);
      }
    }
  }
}

// Raises the cancel flag once the check of the item renamed to `after` has
// passed its last step (the target name's look).
class CancelAfterCheckOf : public ForwardingFileOps {
 public:
  CancelAfterCheckOf(std::shared_ptr<std::atomic<bool>> flag, std::string after)
      : flag_(std::move(flag)), after_(std::move(after)) {}
  bool name_exists(const DirHandle& dir, const std::string& name) override {
    const bool exists = inner_.name_exists(dir, name);
    if (name == after_) flag_->store(true);
    return exists;
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  const std::string after_;
};

// The first item passes its check; the cancel leaves the others unchecked,
// and an unchecked item never counts as one that passed.
TEST(CancelDuringTheCheck, ItemsNeverCheckedRefuseTheRunAsCancelled) {
  Tree t;
  AppState state;
  RecordingSink sink;
  const std::string id = t.store_plan(state, t.three_file_plan());
  const auto before = t.files();
  CancelAfterCheckOf ops(state.cancel_requested, "x.txt");
  state.env.files = &ops;
  state.env.probe_threads = 1;
  Result<Json> r = cmd_rename_execute(state, sink, id);
  ASSERT_FALSE(r.ok()) << r->dump();
  EXPECT_EQ(r.error(), "已取消");
  EXPECT_TRUE(t.journal_names().empty());
  EXPECT_EQ(t.files(), before);
}

// Records the most probes in flight at once. The first probe waits (a
// bounded while) for a second to begin, so that any width above one shows.
class ProbesInFlight : public ForwardingFileOps {
 public:
  ProbeResult probe_name(const DirHandle& dir, const std::string& name, const HashStop& stop) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      most = std::max(most, ++now_);
      cv_.notify_all();
      if (!waited_) {
        waited_ = true;
        cv_.wait_for(lock, std::chrono::seconds(1), [&] { return now_ > 1; });
      }
    }
    ProbeResult r = inner_.probe_name(dir, name, stop);
    std::lock_guard<std::mutex> lock(mu_);
    --now_;
    return r;
  }
  int most = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int now_ = 0;
  bool waited_ = false;
};

TEST(ProbeWidth, OnARotationalDiskTheCheckAndTheAnalysisReadOneFileAtATime) {
  Tree t;
  const std::string id = run_large_batch(t);
  const bool parallel_machine = default_pool_width() > 1;
  for (const bool rotational : {true, false}) {
    SCOPED_TRACE(rotational ? "rotational" : "not rotational");
    const auto says = [rotational](const DirHandle&) { return rotational; };

    ProbesInFlight analysis_ops;
    EngineEnv env;
    env.files = &analysis_ops;
    env.on_rotational_disk = says;
    ASSERT_TRUE(analyze_batch_journal(env, t.journal(id)).ok());

    std::vector<std::pair<std::string, std::string>> back;
    for (int i = 0; i < kFiles; ++i) back.emplace_back(target(i), source(i) + (rotational ? ".r" : ".n"));
    AppState state;
    RecordingSink sink;
    const std::string plan_id = t.store_plan(state, t.plan(back));
    ProbesInFlight check_ops;
    state.env.files = &check_ops;
    state.env.on_rotational_disk = says;
    Result<Json> run = cmd_rename_execute(state, sink, plan_id);
    ASSERT_TRUE(run.ok()) << run.error();
    for (int i = 0; i < kFiles; ++i) fs::rename(t.root / back[i].second, t.root / target(i));

    if (rotational) {
      EXPECT_EQ(analysis_ops.most, 1);
      EXPECT_EQ(check_ops.most, 1);
    } else if (parallel_machine) {
      EXPECT_GT(analysis_ops.most, 1);
      EXPECT_GT(check_ops.most, 1);
    }
  }
}

}  // namespace
}  // namespace brindle::test
