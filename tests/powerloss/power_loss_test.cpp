// The power-loss sweep. The crash sweep ends the process, after which the
// kernel still writes out everything the process handed it; a power cut
// keeps only what was synced. Here a batch, and an undo of a batch, run once
// against the real file layer and journal I/O with every rename, folder
// fsync, journal create, append and fdatasync logged; then for every cut
// point of that log, every disk the cut may leave is built for real (the
// same files under the names the cut leaves them, the journal folder with
// the journal bytes that survive) and checked the way the crash sweep checks
// a crash: no file lost or overwritten, the recovery report names every
// item with its true state, and undo brings every original name back.
//
// What the model assumes of the file system (power_loss_model.h):
//  - fdatasync of a file makes every byte written to it so far durable;
//    bytes appended since survive as any prefix (sampled at each append's
//    start, first byte, middle, one byte into its last character of several
//    bytes, last byte and end), never as garbage;
//  - fsync of a folder makes every name change made in it so far durable;
//    the changes since survive as any prefix in call order, folder by
//    folder (the user's folder and the journal folder may be different
//    file systems, so nothing orders one against the other);
//  - a rename is atomic; a folder's own name is an entry of its parent, so
//    a folder whose name did not survive takes its contents along; the
//    program's folders above the journals, made on first use by calls the
//    log does not hold, count as made before the run with their names
//    durable only from the next logged fsync of the folder above;
//  - the history database is left out: it is only ever imported into from
//    the journals, recovery and undo never read it, and every row is written
//    after its journal line is synced. Each checked disk starts without it.
#include <sys/stat.h>

#include <iostream>
#include <set>

#include "engine/execute.h"
#include "engine/recovery.h"
#include "engine/undo.h"
#include "engine/fixture.h"
#include "powerloss/power_loss_model.h"
#include "powerloss/recording_io.h"

namespace brindle::test {
namespace {

using powerloss::Disk;
using powerloss::Entries;
using powerloss::FsOp;
using powerloss::normal_path;
using powerloss::OpLog;
using powerloss::PowerLossModel;
using powerloss::RecordingFileOps;
using powerloss::RecordingJournalIo;

// The third item's rename is refused (Begin, then ItemFailed). One name is
// not ASCII, so that names must go through the log and back byte for byte.
const std::vector<std::pair<std::string, std::string>> kRenames = {
    {"a.txt", "x.txt"}, {"b.txt", "y.txt"}, {"c.txt", "z.txt"}, {"报告 d.txt", "新 报告 d.txt"}};
constexpr const char* kRefusedInBatch = "c.txt";
constexpr const char* kRefusedInUndo = "y.txt";  // b.txt's name after the batch

struct Record {
  std::string kind, source, target;
};

// The records of journal bytes: every line that is a whole JSON object; a
// torn last line is not one.
std::vector<Record> records_of(const std::string& bytes) {
  std::vector<Record> out;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    const Json j = Json::parse(bytes.substr(start, end - start), nullptr, false);
    if (j.is_object()) out.push_back({j.value("kind", ""), j.value("source", ""), j.value("target", "")});
    start = end + 1;
  }
  return out;
}

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

struct SweepStats {
  size_t cut_points = 0;
  size_t variants = 0;  // (cut point, disk) pairs
  size_t checked = 0;   // distinct disks
};

class PowerLossSweep {
 public:
  enum class Phase { kExecute, kUndo };
  // The wrappers may leave out the folder syncs of the file layer or of the
  // journal, to show that the sweep catches an engine without them.
  enum class Leave { kNothingOut, kUserFolderSyncs, kJournalFolderSyncs };

  PowerLossSweep() {
    for (const auto& [source, target] : kRenames) {
      const std::string content = "content of " + source + "\n";
      tree_.put(source, content);
      original_[source] = content;
      struct stat st {};
      stat((tree_.root / source).c_str(), &st);
      original_of_inode_[st.st_ino] = source;
    }
    // The user's data folder exists; the program's folders under it do not.
    fs::create_directories(data_);
    root_ = normal_path(tree_.authorize().path);
    journals_ = normal_path(tree_.journals.string());
    plan_ = tree_.plan(kRenames);
  }

  // Runs the phase once with logging wrappers and builds the model of it.
  void record(Phase phase, Leave leave) {
    OpLog log;
    RecordingJournalIo jio(log);
    RecordingFileOps fops(log);
    if (leave == Leave::kUserFolderSyncs) fops.skip_folder_syncs();
    if (leave == Leave::kJournalFolderSyncs) jio.skip_folder_syncs();
    batch_id_ = new_uuid_v4();
    if (phase == Phase::kExecute) {
      fops.refuse_rename_of(kRefusedInBatch);
      model_.add_anchor(root_, root_entries());
      model_.add_anchor(normal_path(data_.string()), {});
      ASSERT_TRUE(execute(EngineEnv{&fops, &jio}));
    } else {
      OpLog unused;
      RecordingFileOps refusing(unused);
      refusing.refuse_rename_of(kRefusedInBatch);
      ASSERT_TRUE(execute(EngineEnv{&refusing, &default_journal_io()}));
      const std::string node = normal_path(tree_.journal(batch_id_).string());
      model_.add_anchor(root_, root_entries());
      model_.add_anchor(journals_, {{base_name(node), node}});
      model_.add_durable_file(node, read_text(node));
      fops.refuse_rename_of(kRefusedInUndo);
      Result<std::vector<UndoItemResult>> undone = undo(EngineEnv{&fops, &jio});
      ASSERT_TRUE(undone.ok()) << undone.error();
    }
    model_.set_log(std::move(log.ops));
  }

  // Every disk of every cut point, each distinct one checked once. Returns
  // the problems found.
  std::vector<std::string> sweep(SweepStats& stats) {
    std::vector<std::string> problems;
    std::set<std::string> seen;
    for (size_t cut = 0; cut <= model_.op_count(); ++cut) {
      std::string model_problem;
      const std::vector<Disk> disks = model_.states_at(cut, model_problem);
      if (!model_problem.empty()) {
        problems.push_back("the model cannot follow the run: " + model_problem);
        return problems;
      }
      ++stats.cut_points;
      for (const Disk& disk : disks) {
        ++stats.variants;
        if (!seen.insert(disk.signature()).second) continue;
        ++stats.checked;
        const std::string where =
            "cut " + std::to_string(cut) + (cut > 0 ? " (after " + describe(model_.ops()[cut - 1]) + ")" : "") +
            ", disk {" + describe_disk(disk) + "}";
        for (const std::string& p : check(disk)) problems.push_back(where + ": " + p);
      }
    }
    return problems;
  }

 private:
  bool execute(const EngineEnv& env) {
    ExecuteContext ctx{tree_.journals, tree_.authorize().path, plan_, batch_id_, nullptr,
                       std::make_shared<std::atomic<bool>>(false), env};
    Result<ExecuteOutcome> r = execute_plan(ctx);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok();
  }

  Result<std::vector<UndoItemResult>> undo(const EngineEnv& env) {
    const UndoContext ctx{tree_.journal(batch_id_), tree_.journals, batch_id_, std::nullopt,
                          std::make_shared<std::atomic<bool>>(false), env};
    return prepare_undo(ctx);
  }

  // The user's folder as the model names it: current name -> the file's
  // path under its original name.
  Entries root_entries() const {
    Entries out;
    for (const auto& e : fs::directory_iterator(tree_.root)) {
      struct stat st {};
      stat(e.path().c_str(), &st);
      out[e.path().filename().string()] = root_ + "/" + original_of_inode_.at(st.st_ino);
    }
    return out;
  }

  std::string describe_disk(const Disk& disk) const {
    std::string out;
    for (const auto& [name, node] : disk.folders.at(root_)) {
      out += name == base_name(node) ? name + " " : base_name(node) + "->" + name + " ";
    }
    out += "|";
    auto jf = disk.folders.find(journals_);
    if (jf == disk.folders.end()) return out + " no journal folder";
    for (const auto& [name, node] : jf->second) {
      const bool undo = name.find("-undo-") != std::string::npos;
      out += std::string(undo ? " undo journal " : " batch journal ") + std::to_string(disk.contents.at(node).size()) +
             " bytes";
    }
    return out;
  }

  // Puts the same files under the disk's names and writes the journal
  // folder afresh.
  void materialise(const Disk& disk) {
    std::map<std::string, std::string> current;  // original name -> name now
    for (const auto& e : fs::directory_iterator(tree_.root)) {
      struct stat st {};
      stat(e.path().c_str(), &st);
      current[original_of_inode_.at(st.st_ino)] = e.path().filename().string();
    }
    for (const auto& [orig, name] : current) fs::rename(tree_.root / name, tree_.root / ("~" + orig));
    for (const auto& [name, node] : disk.folders.at(root_)) {
      fs::rename(tree_.root / ("~" + base_name(node)), tree_.root / name);
    }

    fs::remove_all(data_ / "com.brindle.trellis");
    for (const auto& [folder, entries] : disk.folders) {
      if (folder == root_) continue;
      fs::create_directories(folder);
      for (const auto& [name, node] : entries) {
        if (auto c = disk.contents.find(node); c != disk.contents.end()) write_text(fs::path(folder) / name, c->second);
      }
    }
  }

  std::vector<std::string> check(const Disk& disk) {
    std::vector<std::string> problems;
    materialise(disk);

    std::map<std::string, std::string> name_of;  // original name -> name on this disk
    for (const auto& [name, node] : disk.folders.at(root_)) name_of[base_name(node)] = name;
    if (name_of.size() != original_.size()) problems.push_back("a file is missing from the folder");

    const std::string batch_file = batch_id_ + ".jsonl";
    auto jf = disk.folders.find(journals_);
    const bool has_journal = jf != disk.folders.end() && jf->second.count(batch_file) != 0;
    std::vector<Record> batch;
    std::set<std::pair<std::string, std::string>> undo_begun;
    if (has_journal) {
      batch = records_of(disk.contents.at(jf->second.at(batch_file)));
      for (const auto& [name, node] : jf->second) {
        if (name.rfind(batch_id_ + "-undo-", 0) != 0) continue;
        const std::vector<Record> recs = records_of(disk.contents.at(node));
        const bool opened = std::any_of(recs.begin(), recs.end(), [](const Record& r) { return r.kind == "undo_batch_begin"; });
        for (const Record& r : recs) {
          if (opened && r.kind == "undo_begin") undo_begun.emplace(r.source, r.target);
        }
      }
    }

    // A file away from its original name must be one the journal begun.
    for (const auto& [orig, name] : name_of) {
      if (name == orig) continue;
      const bool begun = std::any_of(batch.begin(), batch.end(), [&](const Record& r) {
        return r.kind == "begin" && r.source == orig && r.target == name;
      });
      if (!begun) problems.push_back(orig + " is under " + name + " but no surviving Begin says so");
    }
    if (!has_journal) return problems;

    // The true state of every item the recovery report must name.
    std::vector<std::pair<std::string, std::string>> want;  // (source, state)
    for (const Record& r : batch) {
      if (r.kind != "begin") continue;
      const std::string& now = name_of[r.source];
      const std::string state = now == r.target   ? "renamed"
                                : now != r.source ? "under a third name"
                                : undo_begun.count({r.source, r.target}) != 0 ? "undone"
                                                                              : "not_started";
      want.emplace_back(r.source, state);
    }
    const bool finished = std::any_of(batch.begin(), batch.end(), [](const Record& r) { return r.kind == "batch_done"; });

    Result<RecoveryReport> report = build_recovery_report(EngineEnv{}, tree_.journal(batch_id_));
    if (!report) {
      problems.push_back("recovery refused: " + report.error());
    } else {
      if (report->finished != finished) problems.push_back("recovery's finished flag is wrong");
      if (report->items.size() != want.size()) {
        problems.push_back("recovery names " + std::to_string(report->items.size()) + " items, the journal begun " +
                           std::to_string(want.size()));
      }
      for (size_t i = 0; i < std::min(want.size(), report->items.size()); ++i) {
        const RecoveryItem& got = report->items[i];
        const std::string state(item_state_name(got.state.kind));
        if (got.source != want[i].first || state != want[i].second) {
          problems.push_back("recovery says " + got.source + " is " + state +
                             (got.state.reason.empty() ? "" : " (" + got.state.reason + ")") + ", but " +
                             want[i].first + " is " + want[i].second);
        }
      }
    }

    Result<std::vector<UndoItemResult>> undone = undo(EngineEnv{});
    if (!undone) {
      problems.push_back("undo refused: " + undone.error());
    } else {
      for (const UndoItemResult& r : *undone) {
        if (!r.ok) problems.push_back("undo of " + r.source + " failed: " + r.error);
      }
    }
    if (tree_.files() != original_) problems.push_back("after undo the folder does not hold the original names and contents");
    return problems;
  }

  Tree tree_;
  fs::path data_ = tree_.base / "data";
  std::string root_;
  std::string journals_;
  Plan plan_;
  std::string batch_id_;
  std::map<std::string, std::string> original_;        // name -> content
  std::map<ino_t, std::string> original_of_inode_;     // the files stay the same inodes throughout
  PowerLossModel model_;
};

// The sweep runs on tmpfs where there is one: what a sync costs adds nothing
// to what is checked.
struct TmpfsScratch {
  TmpfsScratch() {
    if (fs::exists("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  }
};

std::vector<std::string> run(PowerLossSweep::Phase phase, PowerLossSweep::Leave leave, SweepStats& stats) {
  TmpfsScratch scratch;
  PowerLossSweep sweep;
  sweep.record(phase, leave);
  return sweep.sweep(stats);
}

void expect_clean(PowerLossSweep::Phase phase, const char* what) {
  SweepStats stats;
  const std::vector<std::string> problems = run(phase, PowerLossSweep::Leave::kNothingOut, stats);
  for (size_t i = 0; i < problems.size() && i < 30; ++i) ADD_FAILURE() << problems[i];
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems";
  std::cout << what << ": " << stats.cut_points << " cut points, " << stats.variants << " (cut, disk) pairs, "
            << stats.checked << " distinct disks checked\n";
}

TEST(PowerLoss, EveryDiskACutDuringABatchMayLeaveIsRecoverable) {
  expect_clean(PowerLossSweep::Phase::kExecute, "batch");
}

TEST(PowerLoss, EveryDiskACutDuringAnUndoMayLeaveIsRecoverable) {
  expect_clean(PowerLossSweep::Phase::kUndo, "undo");
}

// The sweep must see the faults it is there for: a rename the journal calls
// done before its folder is synced, and a journal whose name is not synced
// before the first rename.
TEST(PowerLoss, TheSweepFindsLeftOutFolderSyncs) {
  using Phase = PowerLossSweep::Phase;
  using Leave = PowerLossSweep::Leave;
  struct Case {
    Phase phase;
    Leave leave;
    const char* what;
  };
  const Case cases[] = {
      {Phase::kExecute, Leave::kUserFolderSyncs, "batch without syncs of the user's folder"},
      {Phase::kUndo, Leave::kUserFolderSyncs, "undo without syncs of the user's folder"},
      {Phase::kExecute, Leave::kJournalFolderSyncs, "batch without syncs of the journal folder"},
      {Phase::kUndo, Leave::kJournalFolderSyncs, "undo without syncs of the journal folder"},
  };
  for (const Case& c : cases) {
    SweepStats stats;
    const std::vector<std::string> problems = run(c.phase, c.leave, stats);
    ASSERT_FALSE(problems.empty()) << c.what;
    // Found on a disk the cut left, not by a model that lost track.
    EXPECT_EQ(problems[0].find("the model cannot follow"), std::string::npos) << problems[0];
    std::cout << c.what << ": " << problems.size() << " problems found\n";
  }
}

}  // namespace
}  // namespace brindle::test
