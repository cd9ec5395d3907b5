// The power-loss model on small hand-written logs: which disks each cut
// point may leave.
#include <gtest/gtest.h>

#include <set>

#include "powerloss/power_loss_model.h"

namespace brindle::powerloss {
namespace {

FsOp name_op(FsOp::Kind kind, std::string folder, std::string name, std::string to = "") {
  FsOp op;
  op.kind = kind;
  op.folder = std::move(folder);
  op.name = std::move(name);
  op.to = std::move(to);
  return op;
}

FsOp file_op(FsOp::Kind kind, std::string file, std::string bytes = "") {
  FsOp op;
  op.kind = kind;
  op.file = std::move(file);
  op.bytes = std::move(bytes);
  return op;
}

// Each distinct disk as "folder:name[=bytes],...;" lines.
std::set<std::string> disks_at(const PowerLossModel& m, size_t cut) {
  std::string problem;
  std::set<std::string> out;
  for (const Disk& d : m.states_at(cut, problem)) {
    std::string s;
    for (const auto& [folder, entries] : d.folders) {
      s += folder + ":";
      for (const auto& [name, node] : entries) {
        s += name;
        if (auto c = d.contents.find(node); c != d.contents.end()) s += "=" + c->second;
        s += ",";
      }
      s += ";";
    }
    out.insert(s);
  }
  EXPECT_EQ(problem, "");
  return out;
}

TEST(PowerLossModel, AFileInAFolderMadeOutsideTheLogSurvivesOnlyOnceEveryNameOnItsPathIsSynced) {
  PowerLossModel m;
  m.add_anchor("/p", {});
  m.set_log({name_op(FsOp::Kind::kCreateFile, "/p/a", "j"), file_op(FsOp::Kind::kAppend, "/p/a/j", "abcd\n"),
             file_op(FsOp::Kind::kSyncFile, "/p/a/j"), name_op(FsOp::Kind::kSyncDir, "/p/a", ""),
             name_op(FsOp::Kind::kSyncDir, "/p", "")});

  // The folder /p/a was made before the log began, its name not yet synced.
  EXPECT_EQ(disks_at(m, 0), (std::set<std::string>{"/p:;", "/p:a,;/p/a:;"}));
  // Nothing synced: no folder, an empty folder, or the file with any
  // sampled prefix of its line.
  EXPECT_EQ(disks_at(m, 2), (std::set<std::string>{"/p:;", "/p:a,;/p/a:;", "/p:a,;/p/a:j=,;", "/p:a,;/p/a:j=a,;",
                                                   "/p:a,;/p/a:j=ab,;", "/p:a,;/p/a:j=abcd,;",
                                                   "/p:a,;/p/a:j=abcd\n,;"}));
  // The line and the file's name are durable, the folder's name is not.
  EXPECT_EQ(disks_at(m, 4), (std::set<std::string>{"/p:;", "/p:a,;/p/a:j=abcd\n,;"}));
  EXPECT_EQ(disks_at(m, 5), (std::set<std::string>{"/p:a,;/p/a:j=abcd\n,;"}));
}

TEST(PowerLossModel, RenamesSinceTheLastFolderSyncSurviveInOrderAndFoldersOnTheirOwn) {
  PowerLossModel m;
  m.add_anchor("/r", {{"x", "/r/x"}});
  m.add_anchor("/s", {{"u", "/s/u"}});
  m.set_log({name_op(FsOp::Kind::kRename, "/r", "x", "y"), name_op(FsOp::Kind::kRename, "/s", "u", "v"),
             name_op(FsOp::Kind::kRename, "/r", "y", "z"), name_op(FsOp::Kind::kSyncDir, "/r", "")});

  // Never both names, never none, never the second rename without the first.
  EXPECT_EQ(disks_at(m, 3), (std::set<std::string>{"/r:x,;/s:u,;", "/r:y,;/s:u,;", "/r:z,;/s:u,;", "/r:x,;/s:v,;",
                                                   "/r:y,;/s:v,;", "/r:z,;/s:v,;"}));
  EXPECT_EQ(disks_at(m, 4), (std::set<std::string>{"/r:z,;/s:u,;", "/r:z,;/s:v,;"}));
}

TEST(PowerLossModel, ALogItCannotPlaceIsReported) {
  PowerLossModel m;
  m.add_anchor("/r", {{"x", "/r/x"}});
  for (const FsOp& op : {name_op(FsOp::Kind::kRename, "/r", "gone", "y"), name_op(FsOp::Kind::kCreateFile, "/s", "j")}) {
    m.set_log({op});
    std::string problem;
    EXPECT_TRUE(m.states_at(1, problem).empty());
    EXPECT_NE(problem, "") << describe(op);
  }
}

}  // namespace
}  // namespace brindle::powerloss
