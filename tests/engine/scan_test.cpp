/*
 * Runs the folder scan against real temporary folders, and the pick, rescan and cancel commands
 * against an in-memory AppState with a scripted folder picker. The first tests call scan_directory
 * or run_scan_task directly and check filtering, order, the size limit and error text. The
 * PickAndScan tests follow one token: a pick stores a root and a scan record under it, and a
 * rescan looks the root up again by that token. They share one busy guard and one generation
 * counter through the state, so most of them also check what a command leaves behind.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/scan.h"
#include "fake_picker.h"
#include "lib/rename_commands.h"
#include "platform/forwarding_file_ops.h"
#include "support/temp_folder.h"

namespace brindle {
namespace {

using testing::FakePicker;
using testing::TempFolder;
namespace fs = std::filesystem;

// Keeps the order of r.files, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> names_of(const ScanResult& r) {
  std::vector<std::string> out;
  for (const ScanFile& f : r.files) out.push_back(f.name);
  return out;
}

TEST(Scan, ListsOnlyRegularFilesWithValidNamesSorted) {
  TempFolder tmp;
  tmp.write("\xc3\xa4.txt", "12345");  // ä.txt
  tmp.write("Z.txt");
  tmp.write("b.txt");
  tmp.write("bad\xff.txt");  // counted, never listed
  fs::create_directory(tmp / "sub");
  fs::create_symlink(tmp / "b.txt", tmp / "link.txt");
  fs::create_directory_symlink(tmp / "sub", tmp / "dirlink");
  // A pipe has a valid name but is not a regular file. The assertion stops the test if it can't be
  // created, since the case would otherwise go untested.
  ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0600), 0);

  Result<ScanResult> r = scan_directory(EngineEnv{}, tmp.str());
  ASSERT_TRUE(r.ok()) << r.error();
  // Lower-case forms compared by code point: "b" < "z" < "ä".
  EXPECT_EQ(names_of(*r), (std::vector<std::string>{"b.txt", "Z.txt", "\xc3\xa4.txt"}));
  // Three listed files plus the one with the invalid name. The folder, both links and the pipe are
  // not in the count.
  EXPECT_EQ(r->total_on_disk, 4u);
  EXPECT_FALSE(r->truncated);
  // Ids follow the sorted order, not creation order: this file was written first and still gets 2.
  EXPECT_EQ(r->files[2].id, 2u);
  EXPECT_EQ(r->files[2].size, 5u);
  EXPECT_GT(r->files[2].modified_ms, 0u);
  EXPECT_EQ(r->root_path, tmp.str());
}

// Gives the listing in a fixed enumeration order.
class FixedListing : public ForwardingFileOps {
 public:
  explicit FixedListing(std::vector<std::string> names) : names_(std::move(names)) {}
  // Ignores the requested path, so no folder has to exist. Each file gets size 1 and time 1, which
  // leaves the name and the position as the sole differences between entries.
  Result<DirListing> list_regular_files(const std::string&) override {
    DirListing l;
    for (const auto& n : names_) l.files.push_back(ListedFile{n, 1, 1});
    l.regular_files_seen = names_.size();
    return l;
  }

 private:
  std::vector<std::string> names_;
};

TEST(Scan, NamesEqualInLowerCaseKeepEnumerationOrder) {
  // Both orders are run because a tie-break on the raw bytes would satisfy one of them by chance.
  // "a.txt" comes last in each, which shows that sorting does take place.
  for (const auto& order : {std::vector<std::string>{"b.txt", "B.txt", "a.txt"},
                            std::vector<std::string>{"B.txt", "b.txt", "a.txt"}}) {
    FixedListing fake(order);
    EngineEnv env;
    env.files = &fake;
    Result<ScanResult> r = scan_directory(env, "/unused");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(names_of(*r), (std::vector<std::string>{"a.txt", order[0], order[1]}));
  }
}

TEST(Scan, LimitOfTwoThousandFiles) {
  TempFolder tmp;
  // Starting at 10000 gives every number five digits, so text order equals numeric order: f10000
  // up to f11999.
  for (int i = 0; i < 2000; ++i) tmp.write("f" + std::to_string(10000 + i));
  tmp.write("bad\xfe");
  Result<ScanResult> at_limit = scan_directory(EngineEnv{}, tmp.str());
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->files.size(), 2000u);
  EXPECT_FALSE(at_limit->truncated);  // the unlisted name does not count
  EXPECT_EQ(at_limit->total_on_disk, 2001u);

  // Sorts behind all the others, so it is the one cut: 2001 valid names against a limit of 2000,
  // plus the invalid one, make 2002 on disk.
  tmp.write("f99999");
  Result<ScanResult> over = scan_directory(EngineEnv{}, tmp.str());
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->files.size(), 2000u);
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(over->total_on_disk, 2002u);
  EXPECT_EQ(over->files.back().name, "f11999");
  EXPECT_EQ(over->files.back().id, 1999u);
}

TEST(Scan, MissingFolderFailsTheTaskWithTheSystemText) {
  Result<ScanOutcome> r = run_scan_task(EngineEnv{}, "/nonexistent-engine1-folder");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "扫描失败: No such file or directory (os error 2)");
}

class PickAndScan : public ::testing::Test {
 protected:
  // The answer must be queued before the command runs, because the picker hands it out when the
  // command asks for a folder.
  Result<Json> pick(const std::string& path) {
    picker.will_choose(path);
    return cmd_rename_pick_and_scan(state, picker);
  }
  size_t roots() {
    std::lock_guard<std::mutex> l(state.authorized_roots.mu);
    return state.authorized_roots.by_token.size();
  }
  size_t scans() {
    std::lock_guard<std::mutex> l(state.scans.mu);
    return state.scans.by_token.size();
  }
  // Taking the guard is the test for it being free. The task object releases it again on return,
  // so later commands in the same test can still start.
  bool guard_free() {
    Result<ExclusiveTask> t = ExclusiveTask::begin(state.task_busy);
    return t.ok();
  }

  TempFolder tmp;
  AppState state;
  FakePicker picker;
};

TEST_F(PickAndScan, AuthorisesScansAndAnswersInOrder) {
  fs::create_directory(tmp / "photos");
  tmp.write("photos/b.jpg", "bb");
  tmp.write("photos/a.jpg", "a");
  // A path that is not canonical is stored and shown canonical.
  Result<Json> r = pick((tmp / "photos" / ".." / "photos").string());
  ASSERT_TRUE(r.ok()) << r.error();
  const Json& j = *r;
  // The token and the file times differ on each run, so they are read from the answer and spliced
  // into the expected text.
  const std::string token = j["root_token"];
  EXPECT_EQ(token.size(), 36u);
  const std::string expected = R"({"root_token":")" + token + R"(","root_path":")" + (tmp / "photos").string() +
                               R"(","files":[{"id":0,"name":"a.jpg","size":1,"modified_ms":)" +
                               std::to_string(j["files"][0]["modified_ms"].get<uint64_t>()) +
                               R"(},{"id":1,"name":"b.jpg","size":2,"modified_ms":)" +
                               std::to_string(j["files"][1]["modified_ms"].get<uint64_t>()) +
                               R"(}],"truncated":false,"total_on_disk":2})";
  // Comparing the serialized text also fixes the order of the keys, not just their values.
  EXPECT_EQ(j.dump(), expected);
  EXPECT_EQ(picker.titles, std::vector<std::string>{"选择要重命名的目录"});
  EXPECT_EQ(roots(), 1u);
  EXPECT_EQ(scans(), 1u);
  {
    // The lock is confined to this block. Calling scans() inside it would lock the same
    // non-recursive mutex twice.
    std::lock_guard<std::mutex> l(state.scans.mu);
    const ScanRecord& rec = state.scans.by_token.at(token);
    EXPECT_EQ(rec.generation, 0u);
    ASSERT_EQ(rec.files.size(), 2u);
    EXPECT_EQ(rec.files[1].name, "b.jpg");
  }
  EXPECT_TRUE(guard_free());
}

TEST_F(PickAndScan, CancelKeepsEverythingAndPickFolderAnswersEmpty) {
  Result<Json> first = pick(tmp.str());
  ASSERT_TRUE(first.ok());
  picker.will_cancel();
  Result<Json> cancelled = cmd_rename_pick_and_scan(state, picker);
  ASSERT_TRUE(cancelled.ok());
  // A cancelled dialog is a success with null here, while cmd_pick_folder reports it as an empty
  // string.
  EXPECT_TRUE(cancelled->is_null());
  // The first token still works, so cancelling withdrew no authorization.
  EXPECT_TRUE(cmd_rename_rescan(state, (*first)["root_token"]).ok());

  picker.will_cancel();
  EXPECT_EQ(cmd_pick_folder(picker)->dump(), R"("")");
  picker.will_choose("/some/where");
  EXPECT_EQ(cmd_pick_folder(picker)->dump(), R"("/some/where")");
  // No answer is queued any more, so the picker itself fails. Both commands pass on that error
  // instead of treating it as a cancel.
  EXPECT_EQ(cmd_pick_folder(picker).error(), "对话框通道关闭");
  EXPECT_EQ(cmd_rename_pick_and_scan(state, picker).error(), "对话框通道关闭");
  EXPECT_EQ(roots(), 1u);
  EXPECT_TRUE(guard_free());
}

TEST_F(PickAndScan, RefusedChoicesForgetTheEarlierFolder) {
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  tmp.write("file.txt");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {(tmp / "link").string(), "所选目录本体是链接/reparse point，拒绝授权"},
      // A trailing separator must not make the link count as the folder.
      {(tmp / "link").string() + "/", "所选目录本体是链接/reparse point，拒绝授权"},
      {(tmp / "link").string() + "//", "所选目录本体是链接/reparse point，拒绝授权"},
      {(tmp / "file.txt").string(), "所选路径不是目录"},
      {(tmp / "missing").string(), "目录无法访问: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    // Each case starts from a successful pick. Without it the zero counts below would already hold
    // from the case before and prove nothing.
    Result<Json> ok = pick((tmp / "real").string());
    ASSERT_TRUE(ok.ok());
    const std::string old_token = (*ok)["root_token"];
    Result<Json> refused = pick(c.path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(roots(), 0u);
    EXPECT_EQ(scans(), 0u);
    EXPECT_EQ(cmd_rename_rescan(state, old_token).error(), "未授权的目录 token");
    EXPECT_TRUE(guard_free());
  }
}

TEST_F(PickAndScan, RefusedWhileAnotherTaskRuns) {
  // Held until the test ends, so both commands below meet a busy state.
  Result<ExclusiveTask> other = ExclusiveTask::begin(state.task_busy);
  ASSERT_TRUE(other.ok());
  picker.will_choose(tmp.str());
  EXPECT_EQ(cmd_rename_pick_and_scan(state, picker).error(), "已有任务在执行中");
  EXPECT_TRUE(picker.titles.empty());  // refused before any dialog
  // "t" is no known token, yet the answer is the busy error: the guard is checked before the
  // token.
  EXPECT_EQ(cmd_rename_rescan(state, "t").error(), "已有任务在执行中");
  EXPECT_EQ(state.scan_generation.load(), 0u);
}

TEST_F(PickAndScan, RescanReverifiesTheFolder) {
  fs::create_directory(tmp / "d");
  Result<Json> r = pick((tmp / "d").string());
  ASSERT_TRUE(r.ok());
  const std::string token = (*r)["root_token"];

  tmp.write("d/new.txt");
  Result<Json> again = cmd_rename_rescan(state, token);
  ASSERT_TRUE(again.ok()) << again.error();
  // The folder was empty when picked, so one file shows that the rescan read the disk again.
  EXPECT_EQ((*again)["files"].size(), 1u);
  EXPECT_EQ((*again)["root_token"], token);
  EXPECT_EQ(state.scan_generation.load(), 1u);

  // The token of another folder is unknown and still moves the counter.
  fs::create_directory(tmp / "other");
  // A second state issues a token that looks genuine but was never stored in the first one.
  AppState other_state;
  picker.will_choose((tmp / "other").string());
  Result<Json> other = cmd_rename_pick_and_scan(other_state, picker);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(cmd_rename_rescan(state, (*other)["root_token"]).error(), "未授权的目录 token");
  EXPECT_EQ(state.scan_generation.load(), 2u);

  // Same path, another folder.
  fs::remove_all(tmp / "d");
  // The path matches the stored one again, so what refuses the rescan is the folder's identity.
  fs::create_directory(tmp / "d");
  EXPECT_EQ(cmd_rename_rescan(state, token).error(), "授权目录身份已变化（目录被移走或替换），请重新选择");
  // Renamed away.
  fs::remove_all(tmp / "d");
  EXPECT_EQ(cmd_rename_rescan(state, token).error(), "无法打开授权目录句柄（Win32 错误码 2），拒绝降级");
  // Every rescan that gets past the busy guard counts, failed or not: one success, one unknown
  // token, one replaced folder, one missing folder. The pick added nothing.
  EXPECT_EQ(state.scan_generation.load(), 4u);
  {
    std::lock_guard<std::mutex> l(state.scans.mu);
    EXPECT_EQ(state.scans.by_token.at(token).generation, 1u);  // old record kept, now stale
  }
  EXPECT_TRUE(guard_free());
}

TEST(RenameCancel, SetsTheFlagAndAnswersNull) {
  AppState state;
  EXPECT_TRUE(cmd_rename_cancel(state).is_null());
  EXPECT_TRUE(state.cancel_requested->load());
  // Cancelling needs no running task, and a second call leaves the flag set rather than toggling
  // it.
  EXPECT_TRUE(cmd_rename_cancel(state).is_null());
  EXPECT_TRUE(state.cancel_requested->load());
}

}  // namespace
}  // namespace brindle
