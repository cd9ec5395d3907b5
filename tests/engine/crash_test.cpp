// The crash-safety sweep: a batch of 50 files is run in a child process that
// ends abruptly (_exit, no clean-up) before every journal write and before
// every rename in turn, and halfway through writing each kind of journal line
// (a torn last line) at the first, a middle and the last item; the same for
// an undo of the batch. After each crash the parent checks that no
// file was lost or overwritten, that the recovery report names every item
// with its true state, and that undo brings back every original name.
//
// The cases are spread over worker processes (each with its own folders and
// journal folder, on tmpfs, where a sync costs nothing: a process crash loses
// nothing the kernel already has, so the disk's speed adds no coverage).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "engine/batch_outcome.h"
#include "engine/execute.h"
#include "engine/interrupted_batch.h"
#include "engine/journal_folder.h"
#include "engine/recovery.h"
#include "engine/undo.h"
#include "fixture.h"
#include "lib/rename_commands.h"

namespace brindle::test {
namespace {

constexpr int kCrashed = 77;

enum class Phase { kExecute, kUndo };
enum class Fault { kBeforeWrite, kTornWrite, kBeforeRename };

struct Case {
  Phase phase;
  Fault fault;
  int at;  // 1-based journal line, or 0-based rename index
};

std::string describe(const Case& c) {
  const char* phase = c.phase == Phase::kExecute ? "execute" : "undo";
  const char* fault = c.fault == Fault::kBeforeWrite ? "before journal line"
                      : c.fault == Fault::kTornWrite ? "halfway through journal line"
                                                     : "before rename";
  return std::string(phase) + ": crash " + fault + " " + std::to_string(c.at);
}

// The folder: names that differ only in case, non-ASCII names, names with
// spaces, files with equal content; targets of every kind too.
std::vector<std::pair<std::string, std::string>> batch_names() {
  std::vector<std::pair<std::string, std::string>> out;
  const char* stems[] = {"report", "Report", "REPORT", "报告 草稿", "Ärger", "ärger", "naïve file", "photo 📷"};
  for (int i = 0; out.size() < 50; ++i) {
    const std::string s = std::string(stems[i % 8]) + " " + std::to_string(i / 8) + ".txt";
    std::string t = i % 3 == 0 ? "新 " + s : i % 3 == 1 ? "renamed-" + s : "Ä " + s;
    out.emplace_back(s, t);
  }
  return out;
}

std::multiset<std::string> digests(const Tree& t) {
  std::multiset<std::string> out;
  for (const auto& [name, content] : t.files()) out.insert(sha256_hex(content));
  return out;
}

// --- The faults, armed only in the child that is meant to crash. ---

// Ends the process at the n-th journal write: before it (nothing of that
// line on disk) or halfway through it (a torn last line). The writer hands
// every line to one write call, so the n-th call is the n-th line.
class CrashingIo : public JournalIo {
 public:
  CrashingIo(int at, bool torn) : at_(at), torn_(torn) {}
  ssize_t write(int fd, const void* data, size_t len) override {
    if (++writes_ == at_) {
      if (torn_) (void)JournalIo::write(fd, data, len / 2);
      _exit(kCrashed);
    }
    return JournalIo::write(fd, data, len);
  }

 private:
  int at_;
  bool torn_;
  int writes_ = 0;
};

// The environment of a child that ends at the case's point. `io` and `files`
// hold what the environment points to.
EngineEnv arm(const Case& c, std::unique_ptr<CrashingIo>& io, std::unique_ptr<FileOps>& files) {
  EngineEnv env;
  if (c.fault == Fault::kBeforeRename) {
    auto renames = std::make_shared<int>(0);
    const int target = c.at;
    files = make_native_file_ops([renames, target](const std::string&, const std::string&) -> Status {
      if ((*renames)++ == target) _exit(kCrashed);
      return ok_status();
    });
    env.files = files.get();
  } else {
    io = std::make_unique<CrashingIo>(c.at, c.fault == Fault::kTornWrite);
    env.journal_io = io.get();
  }
  return env;
}

// The items the batch begun, with the state each truly has after the crash.
std::vector<ItemStateKind> true_states(const Case& c, size_t n) {
  // Journal lines: 1 the batch's begin; item i has 2+3i (Begin or UndoBegin),
  // 3+3i (Renamed) and 4+3i (ItemDone); the rename comes right before 3+3i.
  // So a crash at line k leaves k/3 items begun, and every begun item moved.
  std::vector<ItemStateKind> out;
  if (c.phase == Phase::kExecute) {
    const size_t begun = c.fault == Fault::kBeforeRename ? c.at + 1 : std::min<size_t>(n, c.at / 3);
    out.assign(begun, ItemStateKind::kRenamed);
    if (c.fault == Fault::kBeforeRename) out.back() = ItemStateKind::kNotStarted;
    return out;
  }
  const size_t moved_back = c.fault == Fault::kBeforeRename ? c.at : std::min<size_t>(n, c.at / 3);
  out.assign(n, ItemStateKind::kRenamed);
  for (size_t i = 0; i < moved_back; ++i) out[i] = ItemStateKind::kUndone;
  return out;
}

// One worker's folder, journal folder and plan, reused from case to case:
// after a case has undone everything the folder holds the original files
// again (same files, same content, same times), so the plan stays valid and
// only the journals need to go.
class Worker {
 public:
  Worker() : names_(batch_names()) { build(); }
  ~Worker() { stop_zygote(); }

  std::vector<std::string> run(const Case& c) {
    problems_.clear();
    case_ = &c;
    if (!reset(c.phase) && (build(), !reset(c.phase))) {
      check(false, "could not set the case up");
      return problems_;
    }
    const std::multiset<std::string> before = digests(*tree_);
    if (c.phase == Phase::kExecute) batch_id_ = new_uuid_v4();
    const bool crashed = crash_in_child(c);
    check(crashed, "the child did not crash at that point");
    check(digests(*tree_) == before, "a file was lost or overwritten by the crash");

    const std::vector<ItemStateKind> want = true_states(c, names_.size());
    Result<Json> report = cmd_rename_recovery(batch_id_);
    if (!report.ok()) {
      check(false, "recovery refused: " + report.error());
    } else {
      const Json& items = (*report)["items"];
      check((*report)["finished"] == (c.phase == Phase::kUndo), "finished flag");
      check(items.size() == want.size(),
            "recovery lists " + std::to_string(items.size()) + " items, want " + std::to_string(want.size()));
      for (size_t i = 0; i < std::min(items.size(), want.size()); ++i) {
        check(items[i]["state"] == std::string(item_state_name(want[i])) && items[i]["source"] == names_[i].first,
              "item " + std::to_string(i) + " is " + items[i].dump());
      }
      check_outcome_against(items, c.phase);
    }

    AppState state;
    Result<Json> undone = cmd_rename_undo(state, batch_id_, std::nullopt);
    if (!undone.ok()) {
      check(false, "undo refused: " + undone.error());
    } else {
      for (const Json& r : *undone) check(r["ok"] == true, "undo item failed: " + r.dump());
    }
    check(tree_->files() == original_, "the original names are not all back");
    check(digests(*tree_) == before, "a file was lost or overwritten by the undo");
    if (c.phase == Phase::kExecute) {
      const BatchOutcome o = outcome();
      check(!reports_interrupted(o) || o.renamed == 0, "the journals alone do not show the batch undone");
    }
    return problems_;
  }

 private:
  // The crashing children are forked from a small process made right after
  // the folder was built: forking the worker itself, whose heap grows case by
  // case (and a lot under the address sanitizer), would cost more than the
  // case. Protocol: the case and the batch id in, 1 (crashed there) or 0 out.
  struct Request {
    Case c;
    char batch_id[40];
  };

  void start_zygote() {
    stop_zygote();
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
    zygote_ = fork();
    if (zygote_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      Request r{};
      while (::read(to[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
        const pid_t pid = fork();
        if (pid == 0) run_child(r.c, r.batch_id);
        int status = 0;
        waitpid(pid, &status, 0);
        const char crashed = WIFEXITED(status) && WEXITSTATUS(status) == kCrashed ? 1 : 0;
        if (::write(from[1], &crashed, 1) != 1) break;
      }
      _exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_zygote_ = UniqueFd(to[1]);
    from_zygote_ = UniqueFd(from[0]);
  }

  void stop_zygote() {
    to_zygote_.reset();
    from_zygote_.reset();
    if (zygote_ > 0) {
      int status = 0;
      waitpid(zygote_, &status, 0);
    }
    zygote_ = -1;
  }

  [[noreturn]] void run_child(const Case& c, const std::string& batch_id) {
    std::unique_ptr<CrashingIo> io;
    std::unique_ptr<FileOps> files;
    const EngineEnv env = arm(c, io, files);
    if (c.phase == Phase::kExecute) {
      ExecuteContext ctx{tree_->journals, root_path_, plan_, batch_id, nullptr,
                         std::make_shared<std::atomic<bool>>(false), env};
      (void)execute_plan(ctx);
    } else {
      const UndoContext undo{tree_->journal(batch_id), tree_->journals, batch_id, std::nullopt,
                             std::make_shared<std::atomic<bool>>(false), env};
      (void)prepare_undo(undo);
    }
    _exit(0);  // the crash point was never reached
  }

  bool crash_in_child(const Case& c) {
    Request r{};
    r.c = c;
    snprintf(r.batch_id, sizeof r.batch_id, "%s", batch_id_.c_str());
    char crashed = 0;
    return ::write(to_zygote_.get(), &r, sizeof r) == static_cast<ssize_t>(sizeof r) &&
           ::read(from_zygote_.get(), &crashed, 1) == 1 && crashed == 1;
  }

  BatchOutcome outcome() {
    const std::vector<std::string> names = list_folder_sorted(tree_->journals).names;
    Result<BatchOutcome> o = read_batch_outcome(tree_->journals, names, batch_id_);
    check(o.ok(), "no outcome from the journals: " + (o.ok() ? std::string() : o.error()));
    return o.ok() ? *o : BatchOutcome{};
  }

  // What the journals alone tell agrees with what the probing report found:
  // the one item a crash can leave unsettled is the only difference.
  void check_outcome_against(const Json& items, Phase phase) {
    const BatchOutcome o = outcome();
    auto count = [&](const char* state) {
      return static_cast<uint64_t>(
          std::count_if(items.begin(), items.end(), [&](const Json& i) { return i["state"] == state; }));
    };
    const std::string said = "journals say items " + std::to_string(o.items) + ", renamed " +
                             std::to_string(o.renamed) + ", undone " + std::to_string(o.undone) + ", unsettled " +
                             std::to_string(o.unsettled.size());
    check(o.finished == (phase == Phase::kUndo) && o.items == items.size(), said);
    if (phase == Phase::kExecute) {
      const uint64_t renamed = count("renamed");
      check(o.undone == 0 && o.unsettled.size() <= 1 && o.renamed <= renamed && renamed <= o.renamed + o.unsettled.size(), said);
    } else {
      const uint64_t undone = count("undone");
      check(o.renamed == items.size() && o.unsettled.empty() && o.undone <= undone && undone <= o.undone + 1, said);
    }
  }

  void check(bool ok, const std::string& what) {
    if (!ok) problems_.push_back(describe(*case_) + ": " + what);
  }

  void build() {
    tree_ = std::make_unique<Tree>();
    original_.clear();
    for (size_t i = 0; i < names_.size(); ++i) {
      // Two pairs of files share their content: the multiset sees duplicates.
      const std::string content = "content of " + std::to_string(i % 48) + "\n";
      tree_->put(names_[i].first, content);
      original_[names_[i].first] = content;
    }
    root_path_ = tree_->authorize().path;
    plan_ = tree_->plan(names_);
    batch_id_.clear();
    base_batch_.clear();
    start_zygote();
  }

  // Execute cases start from the original names and no journal; undo cases
  // from one finished batch (base_batch_) with no undo journal.
  bool reset(Phase phase) {
    if (tree_->files() != original_) return false;
    std::error_code ec;
    for (const std::string& n : tree_->journal_names()) {
      if (phase == Phase::kUndo && !base_batch_.empty() && n == base_batch_ + ".jsonl") continue;
      fs::remove(tree_->journals / n, ec);
    }
    if (phase == Phase::kExecute) {
      base_batch_.clear();
      return true;
    }
    if (base_batch_.empty()) {
      batch_id_ = base_batch_ = new_uuid_v4();
      ExecuteContext ctx{tree_->journals, root_path_, plan_, batch_id_, nullptr,
                         std::make_shared<std::atomic<bool>>(false), {}};
      Result<ExecuteOutcome> done = execute_plan(ctx);
      return done.ok() && !done->cancelled && tree_->files().count(names_[0].second) == 1;
    }
    // The batch's journal stays; its files go back under their new names.
    batch_id_ = base_batch_;
    bool moved = true;
    for (const auto& [source, target] : names_) {
      fs::rename(tree_->root / source, tree_->root / target, ec);
      moved = moved && !ec;
    }
    return moved;
  }

  std::vector<std::pair<std::string, std::string>> names_;
  std::unique_ptr<Tree> tree_;
  std::map<std::string, std::string> original_;
  std::string root_path_;
  Plan plan_;
  std::string batch_id_;
  std::string base_batch_;  // the finished batch that undo cases start from
  const Case* case_ = nullptr;
  pid_t zygote_ = -1;
  UniqueFd to_zygote_, from_zygote_;
  std::vector<std::string> problems_;
};

std::vector<Case> all_cases() {
  const int n = static_cast<int>(batch_names().size());
  const int lines = 3 * n + 2;
  // Torn lines: every kind of record, at the first, a middle and the last item.
  const int mid = 3 * (n / 2);
  const std::vector<int> torn = {1, 2, 3, 4, mid + 2, mid + 3, mid + 4, lines - 3, lines - 2, lines - 1, lines};
  std::vector<Case> out;
  for (Phase p : {Phase::kExecute, Phase::kUndo}) {
    for (int k = 1; k <= lines; ++k) out.push_back({p, Fault::kBeforeWrite, k});
    for (int k : torn) out.push_back({p, Fault::kTornWrite, k});
    for (int j = 0; j < n; ++j) out.push_back({p, Fault::kBeforeRename, j});
  }
  return out;
}

// Everything of one run, the workers' folders and reports included, lies in
// one folder that the parent removes once every worker has ended. The
// workers, and the children they kill, end with _exit and clean up nothing;
// on tmpfs what they left would stay until the machine restarts. A forked
// process holds a copy of this object too: only the process that made the
// folder removes it, so that no child leaving its scope takes every
// worker's folder with it.
class RunFolder {
 public:
  explicit RunFolder(const fs::path& under) : maker_(getpid()) {
    std::string tmpl = (under / "engine2-crash-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~RunFolder() {
    std::error_code ec;
    if (!path_.empty() && getpid() == maker_) fs::remove_all(path_, ec);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  pid_t maker_;
  fs::path path_;
};

// Not 1, which the test program itself ends with when a test fails.
constexpr int kWorkerFailed = 3;

// Forks a worker that runs `body` and ends with its exit code. Whatever it
// throws ends it with kWorkerFailed there: unwound, it would leave the
// test's scope in the child and run the rest of the test program in it.
template <class Body>
pid_t fork_worker(Body&& body) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  int code = kWorkerFailed;
  try {
    code = body();
  } catch (...) {
  }
  _exit(code);
}

TEST(CrashSafetyHarness, AChildLeavingTheRunFolderScopeLeavesTheFolder) {
  const fs::path under = fs::temp_directory_path();
  fs::path made;
  bool there_after_child = false;
  pid_t pid = -1;
  {
    const RunFolder run(under);
    ASSERT_FALSE(run.path().empty());
    made = run.path();
    pid = fork();
    if (pid > 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      there_after_child = fs::exists(made);
    }
  }
  if (pid == 0) _exit(0);  // the child has left the scope: its copy was destroyed
  EXPECT_TRUE(there_after_child);
  EXPECT_FALSE(fs::exists(made)) << "the process that made it removes it";
}

TEST(CrashSafetyHarness, AWorkerThatThrowsEndsItselfWithAFailure) {
  const RunFolder run(fs::temp_directory_path());
  ASSERT_FALSE(run.path().empty());
  const pid_t pid = fork_worker([]() -> int { throw std::runtime_error("a worker's failure"); });
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kWorkerFailed);
  EXPECT_TRUE(fs::exists(run.path()));
}

TEST(CrashSafety, EveryCrashPointOfABatchAndOfItsUndoIsRecoverable) {
  const std::vector<Case> cases = all_cases();
  const RunFolder run(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  ASSERT_FALSE(run.path().empty()) << "no folder for the run";
  const fs::path reports = run.path() / "reports";
  ASSERT_TRUE(fs::create_directory(reports));

  const int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  std::vector<pid_t> pids;
  for (int w = 0; w < workers; ++w) {
    const pid_t pid = fork_worker([&] {
      setenv("TMPDIR", run.path().c_str(), 1);
      std::string out;
      Worker worker;
      for (size_t i = w; i < cases.size(); i += workers) {
        for (const std::string& p : worker.run(cases[i])) out += p + "\n";
      }
      write_text(reports / std::to_string(w), out);
      return 0;
    });
    if (pid < 0) break;
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a worker ended abnormally";
  }
  ASSERT_EQ(pids.size(), static_cast<size_t>(workers)) << "could not start every worker";
  size_t reported = 0;
  for (int w = 0; w < workers; ++w) {
    std::istringstream in(read_text(reports / std::to_string(w)));
    for (std::string line; std::getline(in, line);) {
      if (++reported <= 40) ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(reported, 0u) << "problems in " << cases.size() << " crash cases";
}

}  // namespace
}  // namespace brindle::test
