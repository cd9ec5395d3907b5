/*
 * Runs the rename preview against real temporary folders and compares its plan, texts and counts
 * exactly. A scan has to come first: it yields the root token and the file ids, and the preview
 * takes those with a rule and returns JSON, keeping a copy in the plan table of the same AppState.
 * Tests stage trouble between these two steps, by changing the folder or by putting a forwarding
 * file layer into the state's environment. The last two tests go below the commands, to the plan
 * builder and to the wrapper that turns an exception into an error.
 */
#include <fcntl.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "engine/plan.h"
#include "fake_picker.h"
#include "lib/blocking.h"
#include "lib/rename_commands.h"
#include "platform/forwarding_file_ops.h"
#include "support/temp_folder.h"

namespace brindle {
namespace {

using testing::FakePicker;
using testing::TempFolder;
namespace fs = std::filesystem;

// The digest expected for a file of size zero, in the lowercase hex the plan uses.
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The suffix lands before the extension: with the suffix _x, a.txt becomes a_x.txt.
RenameRule affix(std::string p, std::string s) { return RenameRule(RenameRule::Affix{std::move(p), std::move(s)}); }
RenameRule replace(std::string f, std::string r) { return RenameRule(RenameRule::Replace{std::move(f), std::move(r)}); }
// Each rule works on the result of the one before. The swap case relies on this: the stem ab
// becomes _b, then _a, then ba.
RenameRule chain(std::vector<RenameRule> rules) { return RenameRule(RenameRule::Chain{std::move(rules)}); }

// An item's status is either a plain string or an object whose conflict key holds the reason.
// Flattening both lets one expected string cover either form.
std::string status_text(const Json& status) {
  return status.is_string() ? status.get<std::string>() : status["conflict"].get<std::string>();
}

// GoogleTest builds a new fixture for each test, so the folder, the plan table and the scan
// counter never carry over from one test to the next.
class Preview : public ::testing::Test {
 protected:
  // Creates the files, picks and scans the folder.
  void scan(const std::vector<std::string>& files) {
    for (const auto& f : files) tmp.write(f, "content of " + f);
    picker.will_choose(tmp.str());
    Result<Json> r = cmd_rename_pick_and_scan(state, picker);
    ASSERT_TRUE(r.ok()) << r.error();
    token = (*r)["root_token"];
    // Filled only here. A test that rescans through the command goes on using these ids, which
    // suits a folder whose files have not changed.
    for (const Json& f : (*r)["files"]) ids[f["name"].get<std::string>()] = f["id"].get<uint32_t>();
  }
  // Needs scan() first. The ids are sent in the order of the names given, and a name that was not
  // scanned throws from at() before the command is called.
  Result<Json> preview(const std::vector<std::string>& names, const RenameRule& rule) {
    std::vector<uint32_t> sel;
    for (const auto& n : names) sel.push_back(ids.at(n));
    return cmd_rename_preview(state, token, sel, rule);
  }
  // Takes the table's mutex, which is not recursive: a test that already holds it must read by_id
  // directly.
  size_t plan_count() {
    std::lock_guard<std::mutex> l(state.plans.mu);
    return state.plans.by_id.size();
  }

  TempFolder tmp;
  AppState state;
  FakePicker picker;
  std::string token;
  std::map<std::string, uint32_t> ids;
};

using Expected = std::vector<std::pair<std::string, std::string>>;  // target, status text, by id order

// One row of the table: the files are made before the scan, the selection is previewed with the
// rule, and the outcome is compared item by item.
struct ConflictCase {
  const char* what;
  std::vector<std::string> files;
  std::vector<std::string> selected;
  RenameRule rule;
  Expected expected;  // in a folder that folds case, and else unless expected_exact says otherwise
  // Runs between scan and preview, for entries that must look different to the two, such as a file
  // that has since become a link.
  std::function<void(TempFolder&)> after_scan = nullptr;
  Expected expected_exact = {};  // where a case-sensitive folder differs
};

// Reports the folder as folding case or not, whatever its file system does.
class FixedCaseOps : public ForwardingFileOps {
 public:
  // Only the answer about case is fixed; every other operation still reaches the base class, so
  // files are really opened and read.
  explicit FixedCaseOps(bool folds) : folds_(folds) {}
  bool folds_case(const DirHandle&) override { return folds_; }

 private:
  bool folds_;
};

TEST(PreviewConflicts, Table) {
  // Expected rows follow the ids, not the selection. They put xa.txt before Xb.txt and a.txt
  // before B.txt, an order that ignores letter case. That decides who is refused for a duplicate:
  // xz.txt comes first and stays ready, and Xz.txt gets the conflict when case folds.
  const ConflictCase cases[] = {
      {"ready and unchanged", {"a.txt", "b.txt"}, {"a.txt", "b.txt"}, replace("a", "c"),
       {{"c.txt", "ready"}, {"b.txt", "unchanged"}}},
      {"extensions", {".gitignore", "a.tar.gz", "noext", "x."}, {".gitignore", "a.tar.gz", "noext"}, affix("p", ""),
       {{"p.gitignore", "ready"}, {"pa.tar.gz", "ready"}, {"pnoext", "ready"}}},
      {"target name refused", {"cat.txt"}, {"cat.txt"}, replace("cat", "con"),
       {{"con.txt", "目标名非法：保留设备名 con"}}},
      {"source name refused", {"a:b.txt", "x.", "q?.txt"}, {"a:b.txt", "q?.txt", "x."}, affix("p", ""),
       {{"pa:b.txt", "源名非法：包含路径分隔符或盘符"},
        {"pq?.txt", "源名非法：包含非法字符 ?"},
        {"px.", "源名非法：不能以点或空格结尾"}}},
      {"refused source name left unchanged", {"a:b.txt"}, {"a:b.txt"}, affix("", ""), {{"a:b.txt", "unchanged"}}},
      {"case only", {"a.txt"}, {"a.txt"}, replace("a", "A"), {{"A.txt", "仅大小写变化，不支持"}}, nullptr,
       {{"A.txt", "ready"}}},
      {"duplicate in batch", {"xa.txt", "Xb.txt"}, {"xa.txt", "Xb.txt"},
       chain({replace("a", "z"), replace("b", "z")}),
       {{"xz.txt", "ready"}, {"Xz.txt", "批内目标重复：与 xz.txt 冲突"}}, nullptr,
       {{"xz.txt", "ready"}, {"Xz.txt", "ready"}}},
      {"target is another selected name but for case", {"a.txt", "B.txt"}, {"a.txt", "B.txt"}, replace("a", "b"),
       {{"b.txt", "与现有文件 b.txt 同名（不支持链式交换）"}, {"B.txt", "unchanged"}}, nullptr,
       {{"b.txt", "ready"}, {"B.txt", "unchanged"}}},
      // Three members would build a 16 MB body per file: the chain stops at
      // the cap and no oversized name reaches the plan.
      {"chain growing past any legal name", {"a.txt", "b.txt"}, {"a.txt", "b.txt"},
       chain({replace("a", std::string(255, 'a')), replace("a", std::string(255, 'a')),
              replace("a", std::string(255, 'a'))}),
       {{"", "目标名非法：文件名过长"}, {"b.txt", "unchanged"}}},
      {"swap", {"ab.txt", "ba.txt"}, {"ab.txt", "ba.txt"},
       chain({replace("a", "_"), replace("b", "a"), replace("_", "b")}),
       {{"ba.txt", "与现有文件 ba.txt 同名（不支持链式交换）"}, {"ab.txt", "与现有文件 ab.txt 同名（不支持链式交换）"}}},
      {"unchanged never enters the batch targets", {"a.txt", "b.txt"}, {"a.txt", "b.txt"}, replace("b", "a"),
       {{"a.txt", "unchanged"}, {"a.txt", "与现有文件 a.txt 同名（不支持链式交换）"}}},
      {"unselected file on disk", {"a.txt", "pa.txt"}, {"a.txt"}, affix("p", ""),
       {{"pa.txt", "目标已存在：pa.txt"}}},
      {"folder on disk", {"a.txt"}, {"a.txt"}, affix("p", ""), {{"pa.txt", "目标已存在：pa.txt"}},
       [](TempFolder& t) { fs::create_directory(t / "pa.txt"); }},
      {"link source", {"l.txt"}, {"l.txt"}, affix("", ""), {{"l.txt", "源是链接/reparse point，不纳入执行"}},
       [](TempFolder& t) {
         // The scan saw a regular file here. The name stays l.txt, yet the link is reported rather
         // than "unchanged", so the source's kind outranks an unchanged name.
         fs::remove(t / "l.txt");
         fs::create_symlink("elsewhere", t / "l.txt");
       }},
  };
  // Folding comes first because the skip below leaves the whole test: by then every folding case
  // has already run.
  for (const bool folds : {true, false}) {
    FixedCaseOps ops(folds);
    for (const ConflictCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (folds ? " (folding case)" : " (case-sensitive)"));
      // A new folder for each case and each folding, since a file left by an earlier case could
      // count as an existing target.
      TempFolder tmp;
      // The case-sensitive run needs a folder that really is one, as the
      // file system alone decides whether a target exists on disk.
      if (!folds && native_file_ops().folds_case(*native_file_ops().open_root_dir(tmp.str()))) {
        GTEST_SKIP() << "the temporary folder's file system folds case";
      }
      for (const auto& f : c.files) tmp.write(f);
      AppState state;
      // Set before the scan, so that scan and preview get the same answer about case. The state
      // holds a plain pointer, and ops is declared outside the loop to outlive it.
      state.env.files = &ops;
      FakePicker picker;
      picker.will_choose(tmp.str());
      Result<Json> scanned = cmd_rename_pick_and_scan(state, picker);
      ASSERT_TRUE(scanned.ok()) << scanned.error();
      std::map<std::string, uint32_t> ids;
      for (const Json& f : (*scanned)["files"]) ids[f["name"].get<std::string>()] = f["id"].get<uint32_t>();
      if (c.after_scan) c.after_scan(tmp);
      std::vector<uint32_t> sel;
      for (const auto& n : c.selected) sel.push_back(ids.at(n));
      Result<Json> plan = cmd_rename_preview(state, (*scanned)["root_token"], sel, c.rule);
      ASSERT_TRUE(plan.ok()) << plan.error();
      const Expected& expected = !folds && !c.expected_exact.empty() ? c.expected_exact : c.expected;
      const Json& items = (*plan)["items"];
      // Fatal, because the loop below indexes expected by the position of the item.
      ASSERT_EQ(items.size(), expected.size());
      uint64_t conflicts = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i]["target_name"], expected[i].first);
        EXPECT_EQ(status_text(items[i]["status"]), expected[i].second);
        // Counted from the items themselves, so the summary is checked against what it sums up:
        // one conflict is enough to block the plan, and none leaves it open.
        if (items[i]["status"].is_object()) ++conflicts;
      }
      EXPECT_EQ((*plan)["summary"]["conflict"], conflicts);
      EXPECT_EQ((*plan)["summary"]["blocked"], conflicts > 0);
    }
  }
}

TEST_F(Preview, PlanJsonAndStoredCopy) {
  scan({"b.txt", "a.txt"});
  // Rewritten after the scan: the size and digest checked below must come from the preview's own
  // reading of the file.
  tmp.write("a.txt", "");
  Result<Json> plan = preview({"b.txt", "a.txt"}, affix("", "_x"));
  ASSERT_TRUE(plan.ok()) << plan.error();
  const Json& p = *plan;
  const std::string plan_id = p["summary"]["plan_id"];
  // Compared as text, so the order of the keys counts too, and an added key fails the test.
  EXPECT_EQ(p["summary"].dump(), R"({"plan_id":")" + plan_id + R"(","root_token":")" + token +
                                     R"(","total":2,"ready":2,"unchanged":0,"conflict":0,"blocked":false})");
  ASSERT_EQ(p["items"].size(), 2u);
  const Json& a = p["items"][0];  // ascending by id, not in the page's order
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"file_id", "source_name", "target_name", "status", "identity", "size",
                                            "modified_ms", "sha256"}));
  EXPECT_EQ(a["source_name"], "a.txt");
  EXPECT_EQ(a["target_name"], "a_x.txt");
  EXPECT_EQ(a["status"], "ready");
  EXPECT_EQ(a["sha256"], kEmptySha);
  EXPECT_EQ(a["size"], 0);
  EXPECT_NE(a["identity"]["file_index"], 0);
  EXPECT_EQ(p["root_identity"].begin().key(), "volume_serial");

  // Held to the end of the test, as stored refers into the table.
  std::lock_guard<std::mutex> l(state.plans.mu);
  const StoredPlan& stored = state.plans.by_id.at(plan_id);
  EXPECT_EQ(stored.root_token, token);
  EXPECT_EQ(stored.plan.summary.root_token, "");
  EXPECT_EQ(stored.plan.items.size(), 2u);
}

TEST_F(Preview, OccupiedSourceBlocksThePlan) {
  scan({"a.txt"});
  // Nothing is written; holding the descriptor open for writing until the test ends is what makes
  // the file count as occupied.
  UniqueFd writer(::open((tmp / "a.txt").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  Result<Json> plan = preview({"a.txt"}, affix("", ""));
  ASSERT_TRUE(plan.ok());
  const Json& item = (*plan)["items"][0];
  EXPECT_EQ(item["status"]["conflict"], "文件被占用，请关闭使用它的程序后重新预览");
  // A conflicting item still has every field, but with a zero identity, unlike the nonzero
  // file_index of an item that was read.
  EXPECT_EQ(item["identity"].dump(), R"({"volume_serial":0,"file_index":0})");
  EXPECT_EQ(item["sha256"], "");
  EXPECT_EQ((*plan)["summary"]["blocked"], true);
}

// Selecting nothing is a success, not an error: the plan has no conflicts, so it is not blocked,
// and it is stored like any other.
TEST_F(Preview, EmptySelectionGivesAnEmptyStoredPlan) {
  scan({"a.txt"});
  Result<Json> plan = preview({}, affix("p", ""));
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ((*plan)["items"].size(), 0u);
  EXPECT_EQ((*plan)["summary"]["total"], 0);
  EXPECT_EQ((*plan)["summary"]["blocked"], false);
  EXPECT_EQ(plan_count(), 1u);
}

TEST_F(Preview, FailuresLeaveThePlanTableAlone) {
  scan({"a.txt", "b.txt", "gone.txt"});
  ASSERT_TRUE(preview({"a.txt"}, affix("p", "")).ok());
  ASSERT_EQ(plan_count(), 1u);
  struct Case {
    std::vector<uint32_t> ids;
    RenameRule rule;
    std::string error;
  };
  // The first row also repeats id 0, but four ids against three scanned files fail on the count,
  // so that check comes before the one for duplicates.
  const Case cases[] = {
      {{0, 1, 2, 0}, affix("p", ""), "选中数量超过扫描结果"},
      {{1, 0, 1}, affix("p", ""), "重复选中 file id 1"},
      {{0, 7}, affix("p", ""), "file id 7 不在当前扫描结果中"},
      {{0}, affix("a/b", ""), "前缀含路径分隔符或非法字符"},
      {{0}, replace("", "x"), "查找文本为空"},
  };
  // Calls the command directly, since the fixture's preview() could not send an id that was never
  // scanned.
  for (const Case& c : cases) {
    Result<Json> r = cmd_rename_preview(state, token, c.ids, c.rule);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // A source that has vanished fails the whole preview, where an occupied one only marks its item
  // as a conflict.
  fs::remove(tmp / "gone.txt");
  EXPECT_EQ(preview({"gone.txt"}, affix("p", "")).error(), "无法读取 gone.txt: 无法锁定打开（Win32 错误码 2）");
  EXPECT_EQ(cmd_rename_preview(state, "no-such-token", {}, affix("", "")).error(),
            "该目录尚未扫描或已失效，请重新选择/刷新");
  fs::remove_all(tmp.path());
  EXPECT_EQ(preview({"a.txt"}, affix("p", "")).error(),
            "无法锁定授权目录: 无法打开授权目录句柄（Win32 错误码 2），拒绝降级");
  EXPECT_EQ(plan_count(), 1u);
  // Beginning another task shows that none of the failed previews left the busy flag taken.
  Result<ExclusiveTask> guard = ExclusiveTask::begin(state.task_busy);
  EXPECT_TRUE(guard.ok());
}

TEST_F(Preview, NewPreviewReplacesTheFoldersEarlierPlan) {
  scan({"a.txt"});
  Result<Json> first = preview({"a.txt"}, affix("p", ""));
  Result<Json> second = preview({"a.txt"}, affix("q", ""));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE((*first)["summary"]["plan_id"], (*second)["summary"]["plan_id"]);
  std::lock_guard<std::mutex> l(state.plans.mu);
  EXPECT_EQ(state.plans.by_id.size(), 1u);
  EXPECT_EQ(state.plans.by_id.count((*second)["summary"]["plan_id"]), 1u);
}

TEST_F(Preview, StaleAfterAFailedRescanUntilARescanSucceeds) {
  scan({"a.txt"});
  ASSERT_TRUE(preview({"a.txt"}, affix("p", "")).ok());
  // Only plans of the given token go; the counter moves regardless.
  EXPECT_FALSE(cmd_rename_rescan(state, "unknown").ok());
  EXPECT_EQ(plan_count(), 1u);
  EXPECT_EQ(preview({"a.txt"}, affix("p", "")).error(), "扫描结果已过期（期间发生刷新或换目录），请重新预览");
  EXPECT_EQ(plan_count(), 1u);
  ASSERT_TRUE(cmd_rename_rescan(state, token).ok());
  EXPECT_EQ(plan_count(), 0u);
  EXPECT_TRUE(preview({"a.txt"}, affix("p", "")).ok());
}

// Moves the scan generation while the plan is being built, as a rescan
// finishing in between would.
class BumpsGeneration : public ForwardingFileOps {
 public:
  explicit BumpsGeneration(AppState& s) : state_(s) {}
  Result<DirHandle> open_root_dir(const std::string& path) override {
    // The counter moves when the build opens the folder, after the preview has begun. The plan is
    // then refused although its build met no error, so the generation has to be compared again
    // before storing.
    state_.scan_generation.fetch_add(1);
    return ForwardingFileOps::open_root_dir(path);
  }

 private:
  AppState& state_;
};

TEST_F(Preview, GenerationMovedDuringBuildDropsThePlan) {
  scan({"a.txt"});
  BumpsGeneration bump(state);
  // Installed after scan(), so that only the preview's opening of the folder moves the counter.
  state.env.files = &bump;
  EXPECT_EQ(preview({"a.txt"}, affix("p", "")).error(), "扫描结果已过期（期间发生刷新或换目录），请重新预览");
  EXPECT_EQ(plan_count(), 0u);
}

TEST(BuildPlan, NamesThatAreNotSingleEntriesAreNeverOpened) {
  TempFolder tmp;
  fs::create_directory(tmp / "sub");
  tmp.write("sub/x.txt");
  // The explicit length of 7 keeps the zero byte and the y after it; without it the string would
  // end at x.txt.
  for (const std::string& name : {std::string("sub/x.txt"), std::string("x.txt\0y", 7)}) {
    Result<Plan> plan = build_plan(EngineEnv{}, tmp.str(), {ScanEntry{0, name}}, {0}, affix("", ""));
    ASSERT_FALSE(plan.ok());
    // Code 123 instead of the 2 given for a missing file: sub/x.txt does exist, so the name itself
    // is what gets refused.
    EXPECT_EQ(plan.error(), "无法读取 " + name + ": 无法锁定打开（Win32 错误码 123）");
  }
}

TEST(BuildPlan, ThrowingWorkBecomesThePreviewTaskText) {
  // The exception does not escape: its text follows the task's own prefix in an ordinary error
  // result.
  Result<Json> r = run_blocking(kPreviewTaskFailed, []() -> Result<Json> { throw std::runtime_error("boom"); });
  EXPECT_EQ(r.error(), "预览任务失败: boom");
}

}  // namespace
}  // namespace brindle
