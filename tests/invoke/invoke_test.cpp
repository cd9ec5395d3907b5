// Drives the built brindle-invoke through its line protocol.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "engine/store/journal_record.h"
#include "engine/store/journal_text.h"
#include "platform/file_ops.h"
#include "support/invoke_process.h"
#include "support/temp_folder.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;

using TempDir = brindle::testing::TempFolder;

// One running brindle-invoke with the test's own data folders.
class Invoke : public brindle::testing::InvokeProcess {
 public:
  // `line_timeout_ms` only guards against a hang: the memory tests give it
  // minutes, as a machine loaded many times over may need.
  explicit Invoke(const fs::path& home, int line_timeout_ms = 3 * 60 * 1000)
      : InvokeProcess(options(home, line_timeout_ms)) {}
  Invoke(const fs::path& home, int line_timeout_ms, const std::function<void(brindle::testing::InvokeOptions&)>& adjust)
      : InvokeProcess(adjusted(home, line_timeout_ms, adjust)) {}
  std::pair<std::vector<Json>, int> finish() {
    auto [rest, status] = InvokeProcess::finish();
    return {std::move(rest), exit_code(status)};
  }

 private:
  static brindle::testing::InvokeOptions adjusted(
      const fs::path& home, int line_timeout_ms, const std::function<void(brindle::testing::InvokeOptions&)>& adjust) {
    brindle::testing::InvokeOptions o = options(home, line_timeout_ms);
    adjust(o);
    return o;
  }
  static brindle::testing::InvokeOptions options(const fs::path& home, int line_timeout_ms) {
    const fs::path run = home / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    std::error_code ec;
    fs::remove(home / "stderr.txt", ec);
    brindle::testing::InvokeOptions o;
    o.program = BRINDLE_INVOKE_PATH;
    o.env = {{"XDG_DATA_HOME", (home / "data").string()},
             {"XDG_STATE_HOME", (home / "state").string()},
             {"XDG_RUNTIME_DIR", run.string()}};
    o.stderr_path = (home / "stderr.txt").string();
    // The dialog notices are checked where dialogs are the subject.
    o.skip_dialog_notices = true;
    o.line_timeout_ms = line_timeout_ms;
    return o;
  }
};

// Runs a whole script; gives every output line and the exit code.
std::pair<std::vector<Json>, int> run_script(const TempDir& home, const std::vector<std::string>& lines,
                                             std::string* err = nullptr) {
  Invoke inv(home.path());
  for (const auto& l : lines) inv.send(l);
  auto r = inv.finish();
  if (err) *err = inv.stderr_text();
  return r;
}

std::vector<std::string> dumps(const std::vector<Json>& v) {
  std::vector<std::string> out;
  for (const auto& j : v) out.push_back(j.dump());
  return out;
}

TEST(Invoke, UnknownCommandsAndArgumentErrors) {
  TempDir home;
  auto [out, code] = run_script(home, {
      R"({"id":1,"cmd":"Update_context"})",
      R"({"id":2,"cmd":"update_context "})",
      R"({"id":3,"cmd":"rename-cancel"})",
      R"({"id":4,"cmd":"update_set_installing"})",
      R"({"id":5,"cmd":"update_set_installing","args":{"value":1}})",
      R"({"id":6,"cmd":"rename_rescan","args":{"token":5}})",
      R"({"id":7,"cmd":"rename_preview","args":{"token":"t","selectedIds":[-1],"rule":{}}})",
      R"({"id":8,"cmd":"rename_preview","args":{"token":"t","selectedIds":[],"rule":{"mode":"number","base_name":"b","start":1.0,"padding":1}}})",
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(dumps(out), (std::vector<std::string>{
      R"({"id":1,"err":"Command Update_context not found"})",
      R"({"id":2,"err":"Command update_context  not found"})",
      R"({"id":3,"err":"Command rename-cancel not found"})",
      R"({"id":4,"err":"invalid args `value` for command `update_set_installing`: command update_set_installing missing required key value"})",
      R"({"id":5,"err":"invalid args `value` for command `update_set_installing`: invalid type: integer `1`, expected a boolean"})",
      R"({"id":6,"err":"invalid args `token` for command `rename_rescan`: invalid type: integer `5`, expected a string"})",
      R"({"id":7,"err":"invalid args `selectedIds` for command `rename_preview`: invalid value: integer `-1`, expected u32"})",
      R"({"id":8,"err":"invalid args `rule` for command `rename_preview`: invalid type: floating point `1.0`, expected u32"})",
  }));
}

TEST(Invoke, InstallingHoldAndProgress) {
  TempDir home;
  std::string err;
  auto [out, code] = run_script(home, {
      R"({"id":"r0","cmd":"update_set_installing","args":{"value":false}})",
      R"({"id":"h1","cmd":"update_set_installing","args":{"value":true}})",
      R"({"id":"h2","cmd":"update_set_installing","args":{"value":true}})",
      R"({"id":"scan","cmd":"rename_pick_and_scan"})",
      R"({"id":"cancel","cmd":"rename_cancel"})",
      R"({"id":"r1","cmd":"update_set_installing","args":{"value":false}})",
      R"({"id":"r2","cmd":"update_set_installing","args":{"value":false}})",
      R"({"id":"p1","cmd":"set_progress","args":{"progress":-2}})",
      R"({"id":"p2","cmd":"set_progress","args":{"progress":-0.5}})",
      R"({"id":"p3","cmd":"set_progress","args":{"progress":0.57}})",
      R"({"id":"p4","cmd":"set_progress","args":{"progress":7.5}})",
      R"({"id":"p5","cmd":"set_progress","args":{}})",
  }, &err);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(dumps(out), (std::vector<std::string>{
      R"({"id":"r0","err":"无安装占有，不能释放"})",
      R"({"id":"h1","ok":null})",
      R"({"id":"h2","err":"已有任务在执行中，不能开始安装更新"})",
      R"({"id":"scan","err":"应用正在安装更新并即将重启，已停止新任务"})",
      R"({"id":"cancel","ok":null})",
      R"({"id":"r1","ok":null})",
      R"({"id":"r2","err":"无安装占有，不能释放"})",
      R"({"id":"p1","ok":null})",
      R"({"id":"p2","ok":null})",
      R"({"id":"p3","ok":null})",
      R"({"id":"p4","ok":null})",
      R"({"id":"p5","err":"invalid args `progress` for command `set_progress`: command set_progress missing required key progress"})",
  }));
  // The refused scan never reached a dialog.
  EXPECT_EQ(err.find("folder dialog"), std::string::npos) << err;
  EXPECT_NE(err.find("taskbar progress none 0\nbrindle-invoke: taskbar progress indeterminate 0\n"
                     "brindle-invoke: taskbar progress normal 56\nbrindle-invoke: taskbar progress normal 100\n"),
            std::string::npos)
      << err;
}

TEST(Invoke, UpdateContextKeyOrder) {
  TempDir home;
  auto [out, code] = run_script(home, {R"({"id":null,"cmd":"update_context","args":null})"});
  ASSERT_EQ(out.size(), 1u);
  const std::string exe_dir = fs::path(BRINDLE_INVOKE_PATH).parent_path().string();
  EXPECT_EQ(out[0].dump(), Json({{"id", nullptr},
                                 {"ok", Json({{"kind", "portable"},
                                              {"exeDir", exe_dir},
                                              {"evidence", "no nsis evidence; conservative portable"},
                                              {"supported", true}})}})
                               .dump());
}

TEST(Invoke, NowaitAwaitAndDialogAnswers) {
  TempDir home;
  auto [out, code] = run_script(home, {
      R"({"id":1,"cmd":"pick_folder","nowait":true})",
      R"({"await":1})",
      R"({"dialog":"folder","answer":"/some/where"})",
      R"({"dialog":"folder","answer":null})",
      R"({"id":2,"cmd":"pick_folder","nowait":true})",
      R"({"id":3,"cmd":"rename_pick_and_scan","nowait":true})",
      R"({"await_all":true})",
      R"({"sleep_ms":5})",
      R"({"id":4,"cmd":"pick_folder","nowait":true})",
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].dump(), R"({"id":1,"err":"对话框通道关闭"})");
  // 2 and 3 ran side by side; each took one queued answer, in queue order of
  // their dialogs. Ends of input waits for the last call.
  std::vector<std::string> middle = {out[1].dump(), out[2].dump()};
  std::sort(middle.begin(), middle.end());
  const bool picked_first = middle[0] == R"({"id":2,"ok":"/some/where"})";
  EXPECT_TRUE(picked_first || middle[0] == R"({"id":2,"ok":""})" || middle[0] == R"({"id":2,"ok":null})")
      << middle[0];
  EXPECT_EQ(out[3].dump(), R"({"id":4,"err":"对话框通道关闭"})");
}

TEST(Invoke, BadLinesExitWithTwo) {
  for (const char* bad : {"[1,2]", "not json", R"({"id":1})", R"({"id":1,"cmd":5})", R"({"a":1,"a":2})"}) {
    SCOPED_TRACE(bad);
    TempDir home;
    std::string err;
    auto [out, code] = run_script(home, {R"({"id":1,"cmd":"rename_cancel"})", bad,
                                         R"({"id":2,"cmd":"rename_cancel"})"}, &err);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(dumps(out), (std::vector<std::string>{R"({"id":1,"ok":null})"}));
    EXPECT_NE(err.find("line 2"), std::string::npos) << err;
  }
}

TEST(Invoke, ScanAndPreviewARealFolder) {
  TempDir home;
  const fs::path folder = home.path() / "photos";
  fs::create_directories(folder);
  for (const char* name : {"a.txt", "b.txt", "x_a.txt"}) std::ofstream(folder / name) << name;

  Invoke inv(home.path());
  inv.send(Json({{"dialog", "folder"}, {"answer", folder.string()}}).dump());
  inv.send(R"({"id":"scan","cmd":"rename_pick_and_scan"})");
  const Json scan = inv.next();
  ASSERT_TRUE(scan.contains("ok")) << scan.dump();
  const Json& result = scan["ok"];
  const std::string token = result["root_token"];
  EXPECT_EQ(result["files"].size(), 3u);
  std::vector<uint32_t> selected;
  for (const auto& f : result["files"])
    if (f["name"] != "x_a.txt") selected.push_back(f["id"]);
  ASSERT_EQ(selected.size(), 2u);

  Json preview = {{"id", "preview"},
                  {"cmd", "rename_preview"},
                  {"args", {{"token", token},
                            {"selectedIds", selected},
                            {"rule", {{"mode", "affix"}, {"prefix", "x_"}, {"suffix", ""}}}}}};
  inv.send(preview.dump());
  const Json plan = inv.next();
  ASSERT_TRUE(plan.contains("ok")) << plan.dump();
  const Json& summary = plan["ok"]["summary"];
  EXPECT_EQ(summary["root_token"], token);
  EXPECT_EQ(summary["total"], 2);
  EXPECT_EQ(summary["ready"], 1);
  EXPECT_EQ(summary["conflict"], 1);
  EXPECT_EQ(summary["blocked"], true);
  EXPECT_NE(plan["ok"]["items"].dump().find("x_a.txt"), std::string::npos);

  // A rule the validation refuses, and a stale token.
  preview["args"]["rule"] = {{"mode", "chain"}, {"rules", Json::array()}};
  inv.send(preview.dump());
  EXPECT_EQ(inv.next().dump(), R"({"id":"preview","err":"规则链为空"})");
  preview["args"]["token"] = "nope";
  inv.send(preview.dump());
  EXPECT_EQ(inv.next().dump(), R"({"id":"preview","err":"该目录尚未扫描或已失效，请重新选择/刷新"})");

  auto [rest, code] = inv.finish();
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(code, 0);
}

TEST(Invoke, ExecuteEventsComeBeforeItsAnswer) {
  TempDir home;
  const fs::path folder = home.path() / "docs";
  fs::create_directories(folder);
  for (const char* name : {"a.txt", "b.txt"}) std::ofstream(folder / name) << name;

  Invoke inv(home.path());
  inv.send(Json({{"dialog", "folder"}, {"answer", folder.string()}}).dump());
  inv.send(R"({"id":1,"cmd":"rename_pick_and_scan"})");
  const Json scan = inv.next();
  ASSERT_TRUE(scan.contains("ok")) << scan.dump();
  inv.send(Json({{"id", 2},
                 {"cmd", "rename_preview"},
                 {"args", {{"token", scan["ok"]["root_token"]},
                           {"selectedIds", {0, 1}},
                           {"rule", {"number", "n", 1, 2}}}}})
               .dump());
  const Json plan = inv.next();
  ASSERT_TRUE(plan.contains("ok")) << plan.dump();
  inv.send(Json({{"id", 3}, {"cmd", "rename_execute"}, {"args", {{"planId", plan["ok"]["summary"]["plan_id"]}}}}).dump());
  for (int done = 1; done <= 2; ++done) {
    const Json ev = inv.next();
    EXPECT_EQ(ev["event"], "rename://progress") << ev.dump();
    EXPECT_EQ(ev["payload"]["done"], done) << ev.dump();
  }
  const Json executed = inv.next();
  ASSERT_EQ(executed["id"], 3) << executed.dump();
  ASSERT_TRUE(executed.contains("ok")) << executed.dump();
  EXPECT_TRUE(fs::exists(folder / "n01.txt"));
  EXPECT_TRUE(fs::exists(folder / "n02.txt"));
  // The journal went to the data folder the environment names.
  EXPECT_TRUE(fs::exists(home.path() / "data" / "com.brindle.trellis" / "rename-journal"));

  inv.send(R"({"id":4,"cmd":"rename_undo","args":{"batchId":"not-an-id"}})");
  const Json refused = inv.next();
  EXPECT_EQ(refused["id"], 4);
  EXPECT_TRUE(refused.contains("err")) << refused.dump();
  auto [rest, code] = inv.finish();
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(code, 0);
}


// Replaces every occurrence of `from` in `text` by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The whole life of a batch as the page sees it, answer by answer, with ids,
// identities, digests and times put back from the answers themselves.
TEST(Invoke, WholeBatchLifecycle) {
  TempDir home;
  const fs::path folder = home.path() / "mixed";
  fs::create_directories(folder);
  for (const char* name : {"a.txt", "B.txt", "b.txt", "c d.txt", "文件 1.txt"}) std::ofstream(folder / name) << name;

  Invoke inv(home.path());
  inv.send(Json({{"dialog", "folder"}, {"answer", folder.string()}}).dump());
  inv.send(R"({"id":1,"cmd":"rename_pick_and_scan"})");
  const Json scan = inv.next();
  ASSERT_TRUE(scan.contains("ok")) << scan.dump();
  const std::string token = scan["ok"]["root_token"];
  std::vector<std::string> names;
  for (const auto& f : scan["ok"]["files"]) names.push_back(f["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "B.txt", "c d.txt", "文件 1.txt"}));

  // b.txt and B.txt would both become x_b.txt when case is ignored, so B.txt
  // stays out of the batch.
  inv.send(Json({{"id", 2},
                 {"cmd", "rename_preview"},
                 {"args", {{"token", token}, {"selectedIds", {0, 1, 3, 4}},
                           {"rule", {{"mode", "affix"}, {"prefix", "x_"}, {"suffix", ""}}}}}})
               .dump());
  const Json plan = inv.next();
  ASSERT_TRUE(plan.contains("ok")) << plan.dump();
  EXPECT_EQ(plan["ok"]["summary"]["ready"], 4);
  EXPECT_EQ(plan["ok"]["summary"]["blocked"], false);

  inv.send(Json({{"id", 3}, {"cmd", "rename_execute"}, {"args", {{"planId", plan["ok"]["summary"]["plan_id"]}}}}).dump());
  std::vector<std::string> targets;
  std::string batch;
  for (int done = 1; done <= 4; ++done) {
    const Json ev = inv.next();
    ASSERT_EQ(ev["event"], "rename://progress") << ev.dump();
    batch = ev["payload"]["batch_id"];
    targets.push_back(ev["payload"]["current_target"]);
    EXPECT_EQ(ev["payload"].dump(),
              Json({{"batch_id", batch}, {"done", done}, {"total", 4}, {"current_target", targets.back()}}).dump());
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"x_a.txt", "x_b.txt", "x_c d.txt", "x_文件 1.txt"}));
  const Json executed = inv.next();
  EXPECT_EQ(replace_all(executed.dump(), batch, "BATCH"),
            R"({"id":3,"ok":["BATCH",[{"source_name":"a.txt","target_name":"x_a.txt","ok":true,"error":""},)"
            R"({"source_name":"b.txt","target_name":"x_b.txt","ok":true,"error":""},)"
            R"({"source_name":"c d.txt","target_name":"x_c d.txt","ok":true,"error":""},)"
            R"({"source_name":"文件 1.txt","target_name":"x_文件 1.txt","ok":true,"error":""}],false]})");

  inv.send(R"({"id":4,"cmd":"rename_list_history"})");
  const Json history = inv.next();
  ASSERT_TRUE(history.contains("ok")) << history.dump();
  const Json& row = history["ok"][0][0];
  const std::string started = std::to_string(row["started_ms"].get<uint64_t>());
  EXPECT_EQ(replace_all(replace_all(replace_all(history.dump(), batch, "BATCH"), folder.string(), "ROOT"), started, "T"),
            R"({"id":4,"ok":[[{"batch_id":"BATCH","root_path":"ROOT","started_ms":T,"item_count":4,"label":""}],[]]})");

  inv.send(R"({"id":40,"cmd":"rename_batch_states"})");
  EXPECT_EQ(replace_all(inv.next().dump(), batch, "BATCH"),
            R"({"id":40,"ok":[{"batch_id":"BATCH","finished":true,"cancelled":false,"items":4,"renamed":4,"undone":0,)"
            R"("unsettled":[]}]})");

  inv.send(Json({{"id", 5}, {"cmd", "rename_batch_detail"}, {"args", {{"batchId", batch}}}}).dump());
  const Json detail = inv.next();
  ASSERT_TRUE(detail.contains("ok")) << detail.dump();
  EXPECT_EQ(detail["ok"]["undoable"].size(), 4u);
  EXPECT_EQ(detail["ok"]["undone"], Json::array());
  const Json& first = detail["ok"]["undoable"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "target", "identity", "sha256", "size", "modified_ms"}));
  EXPECT_EQ(first["identity"].dump().find("{\"volume_serial\":"), 0u);

  // Undo two chosen items, out of order, then the rest.
  inv.send(Json({{"id", 6}, {"cmd", "rename_undo"}, {"args", {{"batchId", batch}, {"onlyIndexes", {3, 1}}}}}).dump());
  EXPECT_EQ(inv.next().dump(),
            R"({"id":6,"ok":[{"source":"文件 1.txt","target":"x_文件 1.txt","ok":true,"error":""},)"
            R"({"source":"b.txt","target":"x_b.txt","ok":true,"error":""}]})");
  inv.send(Json({{"id", 7}, {"cmd", "rename_recovery"}, {"args", {{"batchId", batch}}}}).dump());
  EXPECT_EQ(replace_all(replace_all(inv.next().dump(), batch, "BATCH"), folder.string(), "ROOT"),
            R"({"id":7,"ok":{"batch_id":"BATCH","root_path":"ROOT","items":[)"
            R"({"state":"renamed","source":"a.txt","target":"x_a.txt"},)"
            R"({"state":"undone","source":"b.txt","target":"x_b.txt"},)"
            R"({"state":"renamed","source":"c d.txt","target":"x_c d.txt"},)"
            R"({"state":"undone","source":"文件 1.txt","target":"x_文件 1.txt"}],"corrupt_lines":[],"finished":true}})");
  inv.send(Json({{"id", 8}, {"cmd", "rename_undo"}, {"args", {{"batchId", batch}}}}).dump());
  EXPECT_EQ(inv.next().dump(),
            R"({"id":8,"ok":[{"source":"a.txt","target":"x_a.txt","ok":true,"error":""},)"
            R"({"source":"c d.txt","target":"x_c d.txt","ok":true,"error":""}]})");
  inv.send(Json({{"id", 9}, {"cmd", "rename_undo"}, {"args", {{"batchId", batch}}}}).dump());
  EXPECT_EQ(inv.next().dump(), R"({"id":9,"ok":[]})");

  std::vector<std::string> on_disk;
  for (const auto& e : fs::directory_iterator(folder)) on_disk.push_back(e.path().filename().string());
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(on_disk, (std::vector<std::string>{"B.txt", "a.txt", "b.txt", "c d.txt", "文件 1.txt"}));
  auto [rest, code] = inv.finish();
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(code, 0);
}


TEST(Invoke, LocaleSwitchAnnouncesBeforeItsAnswerAndRetitlesThePicker) {
  TempDir home;
  std::string err;
  auto [out, code] = run_script(home, {
      R"({"id":"zh","cmd":"pick_folder"})",
      R"({"id":"de","cmd":"app_set_locale","args":{"locale":"de"}})",
      R"({"id":"bad","cmd":"app_set_locale","args":{"locale":"zh-cn"}})",
      R"({"dialog":"folder","answer":null})",
      R"({"id":"pick","cmd":"rename_pick_and_scan"})",
  }, &err);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(dumps(out), (std::vector<std::string>{
      R"({"id":"zh","err":"对话框通道关闭"})",
      R"({"event":"native-locale-applied","payload":"de"})",
      R"({"id":"de","ok":null})",
      R"({"id":"bad","err":"不支持的语言: zh-cn"})",
      R"({"id":"pick","ok":null})",
  }));
  EXPECT_NE(err.find("folder dialog \"选择要重命名的目录\": no answer queued"), std::string::npos) << err;
  EXPECT_NE(err.find("folder dialog \"Ordner zum Umbenennen wählen\": cancelled"), std::string::npos) << err;
}

// The real program's peak memory (VmHWM), in bytes; 0 when it cannot be read.
uint64_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The real program's resident memory now (VmRSS), in bytes; 0 when it
// cannot be read.
uint64_t resident_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// What the real program has read through read(2) and its kin (rchar), in
// bytes; 0 when it cannot be read.
uint64_t bytes_read_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

constexpr int kMemoryTestWaitMs = 10 * 60 * 1000;

// The journal folder of the program's data under `home`, made.
fs::path made_journal_folder(const TempDir& home) {
  const fs::path journals = home.path() / "data" / "com.brindle.trellis" / "rename-journal";
  fs::create_directories(journals);
  return journals;
}

// `first` again under the batch journal names "<prefix>-0000-4000-8000-<i>"
// for i from 1 to copies - 1: many journals at the bound, one file on disk.
void link_copies(const fs::path& first, const std::string& prefix, int copies) {
  for (int i = 1; i < copies; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s-0000-4000-8000-%012d.jsonl", prefix.c_str(), i);
    fs::create_hard_link(first, first.parent_path() / name);
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Sixteen junk journals at the size bound, each the shortest valid record
// repeated (some 4 million records): the listing (its scan and its import),
// the batch states and the start's question each stay under 1.5 GB, whatever
// the number of cores. One file on disk, under sixteen names.
TEST(Invoke, JunkJournalsAtTheBoundKeepMemoryBounded) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's own memory hides the program's";
  TempDir home;
  const fs::path journals = made_journal_folder(home);
  const std::string rec = R"({"kind":"batch_done","batch_id":"a","cancelled":false})" "\n";
  const fs::path first = journals / "aaaaaaaa-0000-4000-8000-000000000000.jsonl";
  {
    std::string block;
    for (int i = 0; i < 4096; ++i) block += rec;
    std::ofstream out(first, std::ios::binary);
    uint64_t left = kMaxJournalBytes / rec.size();
    for (; left >= 4096; left -= 4096) out << block;
    for (; left > 0; --left) out << rec;
  }
  ASSERT_LE(fs::file_size(first), kMaxJournalBytes);
  ASSERT_GT(fs::file_size(first), kMaxJournalBytes - rec.size());
  link_copies(first, "aaaaaaaa", 16);

  constexpr uint64_t kPeakBound = uint64_t{3} << 29;  // 1.5 GiB
  for (const char* cmd : {"rename_list_history", "rename_batch_states", "rename_interrupted_batch"}) {
    SCOPED_TRACE(cmd);
    Invoke inv(home.path(), kMemoryTestWaitMs);
    inv.send(Json({{"id", 1}, {"cmd", cmd}}).dump());
    const Json answer = inv.next();
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    const uint64_t peak = peak_memory(inv.pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, kPeakBound) << "peak " << (peak >> 20) << " MiB";
    // Each is refused at its line past kMaxJournalLines, some 1.5 MB in,
    // and the listing's import takes the scan's refusal instead of reading
    // it again: far less than one whole file.
    const uint64_t read = bytes_read_by(inv.pid());
    EXPECT_GT(read, 0u);
    EXPECT_LT(read, kMaxJournalBytes / 4) << "read " << (read >> 20) << " MiB";
    inv.finish();
  }
}

// Batch journals whose lines are well-formed undo records, 220 MB each, one
// file under 36 names: each is refused at its first record, so a listing
// reads a few chunks of each, not 36 times 220 MB.
TEST(Invoke, BatchJournalsOfUndoRecordsAreRefusedAtTheirFirstRecord) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's own memory hides the program's";
  TempDir home;
  const fs::path journals = made_journal_folder(home);
  const std::string rec = std::string(R"({"kind":"undo_renamed","batch_id":"a","source":")") + std::string(8100, 'y') +
                          R"(","target":"z"})" "\n";
  const fs::path first = journals / "bbbbbbbb-0000-4000-8000-000000000000.jsonl";
  {
    std::ofstream out(first, std::ios::binary);
    for (int i = 0; i < 27'000; ++i) out << rec;
  }
  ASSERT_GT(fs::file_size(first), uint64_t{215'000'000});
  link_copies(first, "bbbbbbbb", 36);
  Invoke inv(home.path(), kMemoryTestWaitMs);
  inv.send(R"({"id":1,"cmd":"rename_list_history"})");
  const Json answer = inv.next();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"][0].size(), 0u);
  const uint64_t read = bytes_read_by(inv.pid());
  EXPECT_GT(read, 0u);
  EXPECT_LT(read, uint64_t{64} << 20) << "read " << (read >> 20) << " MiB";
  inv.finish();
}

// One journal of one line at the byte bound: a batch_begin with a member no
// record has, holding some 115 million numbers. The line is longer than any
// record, so it is refused as soon as that is seen, and no command builds
// anything of it.
TEST(Invoke, OneLineAtTheBoundKeepsEveryCommandSmall) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's own memory hides the program's";
  TempDir home;
  const fs::path journals = made_journal_folder(home);
  const std::string id = "cccccccc-0000-4000-8000-000000000000";
  const std::string head = R"({"kind":"batch_begin","batch_id":")" + id +
                           R"(","root_path":"/tmp","root_identity":[1,2],"x":[0)";
  {
    std::ofstream out(journals / (id + ".jsonl"), std::ios::binary);
    out << head;
    std::string block;
    for (int i = 0; i < 32768; ++i) block += ",0";
    uint64_t size = head.size();
    for (; size + block.size() + 3 <= kMaxJournalBytes; size += block.size()) out << block;
    out << "]}\n";
  }
  ASSERT_LE(fs::file_size(journals / (id + ".jsonl")), kMaxJournalBytes);
  ASSERT_GT(fs::file_size(journals / (id + ".jsonl")), kMaxJournalBytes - 70'000);

  constexpr uint64_t kPeakBound = uint64_t{300} << 20;
  const Json by_id = {{"batchId", id}};
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{{"rename_interrupted_batch", nullptr},
                                                                          {"rename_list_history", nullptr},
                                                                          {"rename_batch_states", nullptr},
                                                                          {"rename_batch_detail", by_id},
                                                                          {"rename_recovery", by_id},
                                                                          {"rename_undo", by_id}}) {
    SCOPED_TRACE(cmd);
    Invoke inv(home.path(), kMemoryTestWaitMs);
    Json call = {{"id", 1}, {"cmd", cmd}};
    if (!args.is_null()) call["args"] = args;
    inv.send(call.dump());
    const Json answer = inv.next();
    EXPECT_TRUE(answer.contains("ok") || answer.contains("err")) << answer.dump();
    const uint64_t peak = peak_memory(inv.pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, kPeakBound) << "peak " << (peak >> 20) << " MiB";
    inv.finish();
  }
}

// A program whose memory is measured: a failing bound ends in its own
// allocation failure, and a wait guards against a hang only.
Invoke measured_invoke(const TempDir& home) {
  return Invoke(home.path(), kMemoryTestWaitMs,
                [](brindle::testing::InvokeOptions& o) { o.address_space_limit = rlim_t{8} << 30; });
}

// Runs each command in a new program against the same folder; the peak of
// each, under `bound` (1.5 GiB unless given).
void expect_each_peak_bounded(const TempDir& home, const std::vector<Json>& commands,
                              uint64_t bound = uint64_t{3} << 29, bool every_answer_ok = false) {
  const uint64_t kPeakBound = bound;
  for (const Json& cmd : commands) {
    SCOPED_TRACE(cmd.dump());
    Invoke inv = measured_invoke(home);
    const auto began = std::chrono::steady_clock::now();
    inv.send(cmd.dump());
    const Json answer = inv.next();
    EXPECT_TRUE(answer.contains("ok") || (!every_answer_ok && answer.contains("err")))
        << answer.dump().substr(0, 300);
    const uint64_t peak = peak_memory(inv.pid());
    std::printf("%s: peak %llu MiB, %lld s\n", cmd["cmd"].get<std::string>().c_str(),
                static_cast<unsigned long long>(peak >> 20),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - began).count()));
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, kPeakBound) << "peak " << (peak >> 20) << " MiB; " << answer.dump().substr(0, 300);
    inv.finish();
  }
}

std::string journal_line(const JournalRecord& r) { return serialize_journal_record(r) + "\n"; }

// Writes `head`, then `block` as many whole times as keep the file within
// `bound`, then as many of `block`'s lines as still fit: a journal at the
// bound. Returns its line count.
uint64_t write_at_the_bound(const fs::path& path, const std::string& head, const std::string& block,
                            uint64_t bound = kMaxJournalBytes) {
  std::ofstream out(path, std::ios::binary);
  out << head;
  uint64_t size = head.size();
  uint64_t lines = static_cast<uint64_t>(std::count(head.begin(), head.end(), '\n'));
  for (; size + block.size() <= bound; size += block.size()) {
    out << block;
    lines += static_cast<uint64_t>(std::count(block.begin(), block.end(), '\n'));
  }
  for (size_t at = 0; at < block.size();) {
    const size_t end = block.find('\n', at) + 1;
    if (size + (end - at) > bound) break;
    out.write(block.data() + at, static_cast<std::streamsize>(end - at));
    size += end - at;
    ++lines;
    at = end;
  }
  return lines;
}

// One interrupted batch of kItems files with long names (so that every
// record is long and a journal at the bound stays within kMaxJournalLines),
// and undo journals of it that begin putting its items back, over and over.
struct LongNamedBatch {
  static constexpr int kItems = 40;
  const std::string id = "bbbbbbbb-0000-4000-8000-000000000000";
  // A folder that does not exist, unless a real one is given: then the
  // analysis goes on to probe the items (their names are too long for any
  // folder, so each probe fails and the item is left to the user).
  std::string root = "/no-such-root";
  FileIdentity root_identity{7, 8};
  const Fingerprint print{{1, 2}, std::string(64, 'a'), 5, 6};

  static std::string name(char kind, int i) {
    std::string n = std::string(1, kind) + std::to_string(i) + "-";
    return n + std::string(4400 - n.size(), kind);
  }
  std::string undo_id(int k) const {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "cccccccc-0000-4000-8000-%012d", k);
    return id + "-undo-" + uuid;
  }
  void write_batch(const fs::path& journals) const {
    std::string text = journal_line(journal::BatchBegin{id, root, root_identity});
    for (int i = 0; i < kItems; ++i) {
      text += journal_line(journal::Begin{id, root, root_identity, name('s', i), name('t', i), print}) +
              journal_line(journal::Renamed{id, name('s', i), name('t', i)});
    }
    std::ofstream(journals / (id + ".jsonl"), std::ios::binary) << text;
  }
  // Undo journal k at `bound` bytes (kMaxJournalBytes unless given): its
  // opening record, then UndoBegins of every item again and again.
  uint64_t write_undo(const fs::path& path, int k, uint64_t bound = kMaxJournalBytes) const {
    const std::string u = undo_id(k);
    std::string block;
    for (int i = 0; i < kItems; ++i) {
      block += journal_line(journal::UndoBegin{u, id, name('s', i), name('t', i), print});
    }
    return write_at_the_bound(path, journal_line(journal::UndoBatchBegin{u, id, root, root_identity}),
                              block, bound);
  }
  std::vector<Json> commands() const {
    std::vector<Json> out;
    for (const char* cmd : {"rename_batch_states", "rename_list_history", "rename_interrupted_batch"}) {
      out.push_back(Json({{"id", 1}, {"cmd", cmd}}));
    }
    for (const char* cmd : {"rename_recovery", "rename_undo", "rename_batch_detail"}) {
      out.push_back(Json({{"id", 1}, {"cmd", cmd}, {"args", {{"batchId", id}}}}));
    }
    return out;
  }
};

// A real folder under `home`, and its identity as the program reads it.
std::pair<std::string, FileIdentity> real_root(const TempDir& home) {
  const fs::path root = home.path() / "root";
  fs::create_directories(root);
  FileOps& ops = native_file_ops();
  Result<DirHandle> dir = ops.open_root_dir(root.string());
  EXPECT_TRUE(dir.ok()) << dir.error();
  Result<FileIdentity> identity = dir ? ops.handle_identity(*dir) : Result<FileIdentity>(err("no folder"));
  EXPECT_TRUE(identity.ok()) << identity.error();
  return {root.string(), identity ? *identity : FileIdentity{}};
}

// Sixty-four undo journals of one batch, each of its own undo run and 4 MB
// long: every command that reads a batch's undo journals reads all of them
// (every answer is one), each read and let go before the next, so none
// holds more than about one. Kept all at once they would take over 256 MB
// besides the program's own; on disk they are 256 MB, imported once by the
// listing, the first command.
TEST(Invoke, SixtyFourUndoJournalsOfABatchAreReadOneAtATime) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's own memory hides the program's";
  TempDir home;
  const fs::path journals = made_journal_folder(home);
  LongNamedBatch batch;
  std::tie(batch.root, batch.root_identity) = real_root(home);
  batch.write_batch(journals);
  for (int k = 0; k < 64; ++k) {
    ASSERT_LE(batch.write_undo(journals / (batch.undo_id(k) + ".jsonl"), k, uint64_t{4} << 20), kMaxJournalLines);
  }
  std::vector<Json> commands = batch.commands();
  std::stable_partition(commands.begin(), commands.end(), [](const Json& c) { return c["cmd"] == "rename_list_history"; });
  expect_each_peak_bounded(home, commands, uint64_t{150} << 20, /*every_answer_ok=*/true);
}

// Eight undo journals of one batch at the bound, each of its own undo run,
// so that every one counts: the analysis keeps one mark per item, not one
// copy per UndoBegin read.
TEST(Invoke, EightUndoRunsOfABatchAtTheBoundKeepMemoryBounded) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's own memory hides the program's";
  TempDir home;
  const fs::path journals = made_journal_folder(home);
  const LongNamedBatch batch;
  batch.write_batch(journals);
  for (int k = 0; k < 8; ++k) {
    const fs::path path = journals / (batch.undo_id(k) + ".jsonl");
    ASSERT_LE(batch.write_undo(path, k), kMaxJournalLines);
  }
  expect_each_peak_bounded(home, batch.commands());
}

// Four batches, each with one undo journal at the bound: one file under four
// names, whose records are another batch's, so that the analysis refuses
// each once it has read it whole and the tally counts it for nothing. The
// states read the four batches on up to one thread a core, and four
// recoveries run at once: their undo journals' readings take turns at their
// budget, so the peak stays about one reading's, where four at once would
// hold some four.
TEST(Invoke, UndoJournalsOfBatchesReadAtOnceTakeTurns) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's own memory hides the program's";
  TempDir home;
  const fs::path journals = made_journal_folder(home);
  const auto [root, identity] = real_root(home);
  const LongNamedBatch other;
  const fs::path first = home.path() / "undo.jsonl";
  ASSERT_LE(other.write_undo(first, 0), kMaxJournalLines);
  std::vector<std::string> ids;
  for (int k = 1; k <= 4; ++k) {
    char id[40];
    std::snprintf(id, sizeof id, "eeeeeeee-0000-4000-8000-%012d", k);
    ids.emplace_back(id);
    std::ofstream(journals / (ids.back() + ".jsonl"), std::ios::binary)
        << journal_line(journal::BatchBegin{id, root, identity})
        << journal_line(journal::Begin{id, root, identity, "a.txt", "b.txt", other.print});
    fs::create_hard_link(first, journals / (ids.back() + "-undo-ffffffff-0000-4000-8000-000000000000.jsonl"));
  }
  const uint64_t kPeakBound = 2 * kMaxJournalBytes;
  expect_each_peak_bounded(home, {Json({{"id", 1}, {"cmd", "rename_batch_states"}})}, kPeakBound, true);

  Invoke inv = measured_invoke(home);
  for (const std::string& id : ids) {
    inv.send(Json({{"id", id}, {"cmd", "rename_recovery"}, {"args", {{"batchId", id}}}, {"nowait", true}}).dump());
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    const Json answer = inv.next();
    EXPECT_NE(answer.value("err", "").find("与文件名不符"), std::string::npos) << answer.dump().substr(0, 300);
  }
  const uint64_t peak = peak_memory(inv.pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, kPeakBound) << "peak " << (peak >> 20) << " MiB";
  inv.finish();
}

// Resident memory, once what an answer freed has had the time to go back:
// waits for it to fall under `bound`, minutes at most, and gives what it
// last saw.
uint64_t resident_settled_under(pid_t pid, uint64_t bound) {
  uint64_t now = resident_memory(pid);
  for (int i = 0; i < 1200 && now >= bound; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = resident_memory(pid);
  }
  return now;
}

// One batch journal of some 225 MB: 2,000 items whose names are 28 KB long,
// each a Begin and a Renamed, in a real folder (no folder holds such names,
// so every item's probe fails and it is left to the user). The detail, the
// recovery, the undo and the start's question each read it once, keep no
// more of it than its Begins' names, and give the memory back: each stays
// under 300 MB at its peak and under 100 MB after its answer; four details
// asked at once stay under 600 MB.
TEST(Invoke, ALargeBatchJournalIsReadOnceByEachCommandAndLetGo) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's own memory hides the program's";
  TempDir home;
  const fs::path journals = made_journal_folder(home);
  const auto [root, identity] = real_root(home);
  const std::string id = "dddddddd-0000-4000-8000-000000000000";
  const Fingerprint print{{1, 2}, std::string(64, 'a'), 5, 6};
  // Each Begin holds both names within the line bound.
  const size_t name_bytes = std::min<uint64_t>(28'000, (kMaxJournalLineBytes - 2048 - root.size()) / 2);
  const fs::path path = journals / (id + ".jsonl");
  {
    std::ofstream out(path, std::ios::binary);
    out << journal_line(journal::BatchBegin{id, root, identity});
    for (int i = 0; i < 2000; ++i) {
      std::string source = "s" + std::to_string(i) + "-";
      std::string target = "t" + std::to_string(i) + "-";
      source.resize(name_bytes, 's');
      target.resize(name_bytes, 't');
      out << journal_line(journal::Begin{id, root, identity, source, target, print})
          << journal_line(journal::Renamed{id, source, target});
    }
  }
  ASSERT_GT(fs::file_size(path), uint64_t{200} << 20);
  ASSERT_LE(fs::file_size(path), kMaxJournalBytes);
  {
    // Four details asked at once, as the page asks one at every click
    // without waiting for the last: their imports take turns, and so do
    // their readings at the batch journals' budget.
    Invoke inv = measured_invoke(home);
    for (int k = 1; k <= 4; ++k) {
      inv.send(Json({{"id", k}, {"cmd", "rename_batch_detail"}, {"args", {{"batchId", id}}}, {"nowait", true}}).dump());
    }
    for (int k = 1; k <= 4; ++k) {
      const Json answer = inv.next();
      EXPECT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 300);
    }
    const uint64_t peak = peak_memory(inv.pid());
    EXPECT_LT(peak, uint64_t{600} << 20) << "peak " << (peak >> 20) << " MiB";
    std::printf("four details at once: peak %llu MiB\n", static_cast<unsigned long long>(peak >> 20));
    inv.finish();
  }

  constexpr uint64_t kPeakBound = uint64_t{300} << 20;
  constexpr uint64_t kResidentBound = uint64_t{100} << 20;
  const Json by_id = {{"batchId", id}};
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{{"rename_batch_detail", by_id},
                                                                          {"rename_recovery", by_id},
                                                                          {"rename_undo", by_id},
                                                                          {"rename_interrupted_batch", nullptr}}) {
    SCOPED_TRACE(cmd);
    Invoke inv = measured_invoke(home);
    Json call = {{"id", 1}, {"cmd", cmd}};
    if (!args.is_null()) call["args"] = args;
    inv.send(call.dump());
    const Json answer = inv.next();
    ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 300);
    if (cmd == "rename_recovery") {
      ASSERT_EQ(answer["ok"]["items"].size(), 2000u);
      EXPECT_EQ(answer["ok"]["items"][1999]["source"].get<std::string>().size(), name_bytes);
    }
    if (cmd == "rename_interrupted_batch") {
      EXPECT_EQ(answer["ok"]["batch_id"], id);
    }
    const uint64_t peak = peak_memory(inv.pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, kPeakBound) << "peak " << (peak >> 20) << " MiB";
    const uint64_t resident = resident_settled_under(inv.pid(), kResidentBound);
    EXPECT_LT(resident, kResidentBound) << "resident " << (resident >> 20) << " MiB";
    std::printf("%s: peak %llu MiB, resident after %llu MiB\n", cmd.c_str(),
                static_cast<unsigned long long>(peak >> 20), static_cast<unsigned long long>(resident >> 20));
    inv.finish();
  }
}

// Thirty-six batch journals at the bound, one file under thirty-six names,
// whose records are well-formed and long, so that each reading builds them
// all: read on a thread a core under the one budget, and each reading's heap
// given back before the next begins, the scan's peak stays about one
// reading's (under 1.5 GiB by far), whatever the number of cores.
TEST(Invoke, ThirtySixJournalsReadOnAllCoresGiveTheirMemoryBack) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's own memory hides the program's";
  TempDir home;
  const fs::path journals = made_journal_folder(home);
  const LongNamedBatch batch;
  const std::string u = batch.undo_id(0);
  std::string block;
  for (int i = 0; i < LongNamedBatch::kItems; ++i) {
    block += journal_line(journal::UndoBegin{u, batch.id, LongNamedBatch::name('s', i), LongNamedBatch::name('t', i),
                                             batch.print});
  }
  const fs::path first = journals / "aaaaaaaa-0000-4000-8000-000000000000.jsonl";
  const std::string head =
      journal_line(journal::BatchBegin{"aaaaaaaa-0000-4000-8000-000000000000", "/no-such-root", batch.root_identity});
  ASSERT_LE(write_at_the_bound(first, head, block), kMaxJournalLines);
  link_copies(first, "aaaaaaaa", 36);
  // One reading holds its journal's records, about one bound; the heaps of
  // eight threads that kept theirs held about four.
  // The states ask the listing's own scan without its import, which would
  // copy these 8 GB of records into the history database.
  expect_each_peak_bounded(home, {Json({{"id", 1}, {"cmd", "rename_batch_states"}})}, 3 * kMaxJournalBytes);
}

// Renames every file of `folder` with the prefix "新_" in a program of its
// own; gives the batch id.
std::string run_prefix_batch(const TempDir& home, const fs::path& folder) {
  Invoke inv(home.path());
  inv.send(Json({{"dialog", "folder"}, {"answer", folder.string()}}).dump());
  inv.send(R"({"id":1,"cmd":"rename_pick_and_scan"})");
  const Json scan = inv.next();
  EXPECT_TRUE(scan.contains("ok")) << scan.dump();
  Json ids = Json::array();
  for (const auto& f : scan["ok"]["files"]) ids.push_back(f["id"]);
  inv.send(Json({{"id", 2},
                 {"cmd", "rename_preview"},
                 {"args", {{"token", scan["ok"]["root_token"]},
                           {"selectedIds", ids},
                           {"rule", {{"mode", "affix"}, {"prefix", "新_"}, {"suffix", ""}}}}}})
               .dump());
  const Json plan = inv.next();
  EXPECT_TRUE(plan.contains("ok")) << plan.dump();
  inv.send(Json({{"id", 3}, {"cmd", "rename_execute"}, {"args", {{"planId", plan["ok"]["summary"]["plan_id"]}}}}).dump());
  Json executed = inv.next();
  while (!executed.contains("id")) executed = inv.next();  // the progress events
  EXPECT_TRUE(executed.contains("ok")) << executed.dump();
  inv.finish();
  return executed["ok"][0];
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Cuts `path` in its last line that holds `marker` (every later line goes),
// `into` bytes into the last character of several bytes of that line: what a
// power cut during that line's append may leave.
void cut_in_last_line_with(const fs::path& path, const std::string& marker, size_t into) {
  const std::string text = file_text(path);
  const size_t at = text.rfind(marker);
  ASSERT_NE(at, std::string::npos) << marker;
  const size_t start = text.rfind('\n', at) + 1;  // npos + 1 is 0: the first line
  size_t lead = std::min(text.find('\n', at), text.size());
  while (lead > start && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) != 0xC0) --lead;
  ASSERT_GT(lead, start) << "no character of several bytes in that line";
  fs::resize_file(path, lead - 1 + into);
}

// The answers of a program started on the journals as they are now, with the
// batch id and the folder's path written as names: the start's question, the
// states, the listing, the recovery report and the detail.
std::vector<std::string> answers_after_a_crash(const TempDir& home, const std::string& batch, const fs::path& folder) {
  Invoke inv(home.path());
  const Json by_id = {{"batchId", batch}};
  std::vector<std::string> out;
  int id = 0;
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{{"rename_interrupted_batch", nullptr},
                                                                          {"rename_batch_states", nullptr},
                                                                          {"rename_list_history", nullptr},
                                                                          {"rename_recovery", by_id},
                                                                          {"rename_batch_detail", by_id}}) {
    Json call = {{"id", ++id}, {"cmd", cmd}};
    if (!args.is_null()) call["args"] = args;
    inv.send(call.dump());
    out.push_back(replace_all(replace_all(inv.next().dump(), batch, "BATCH"), folder.string(), "ROOT"));
  }
  inv.finish();
  return out;
}

// A power cut during an append leaves the record cut wherever it fell, one
// byte into a character of a Chinese name too: the program answers as for
// the cut one byte earlier, for a batch journal and for an undo journal, and
// the batch stays recoverable and undoable.
TEST(Invoke, ARecordCutInsideACharacterReadsAsTheCutBeforeIt) {
  TempDir home;
  const fs::path folder = home.path() / "报告";
  fs::create_directories(folder);
  for (const char* name : {"季度报告一.txt", "季度报告二.txt"}) std::ofstream(folder / name) << name;
  const std::string batch = run_prefix_batch(home, folder);
  const fs::path journals = made_journal_folder(home);
  const fs::path batch_journal = journals / (batch + ".jsonl");

  // The batch stopped while journaling the second rename.
  cut_in_last_line_with(batch_journal, R"("kind":"renamed")", 1);
  const std::vector<std::string> torn = answers_after_a_crash(home, batch, folder);
  cut_in_last_line_with(batch_journal, R"("kind":"renamed")", 0);
  EXPECT_EQ(torn, answers_after_a_crash(home, batch, folder));
  EXPECT_EQ(torn[0], R"({"id":1,"ok":{"batch_id":"BATCH","root_path":"ROOT"}})") << "the start names the batch";
  cut_in_last_line_with(batch_journal, R"("kind":"renamed")", 1);

  Invoke undo(home.path());
  undo.send(Json({{"id", 1}, {"cmd", "rename_undo"}, {"args", {{"batchId", batch}}}}).dump());
  EXPECT_EQ(undo.next().dump(),
            R"({"id":1,"ok":[{"source":"季度报告一.txt","target":"新_季度报告一.txt","ok":true,"error":""},)"
            R"({"source":"季度报告二.txt","target":"新_季度报告二.txt","ok":true,"error":""}]})");
  undo.finish();

  // The undo stopped while journaling its second rename back.
  fs::path undo_journal;
  for (const auto& e : fs::directory_iterator(journals)) {
    if (e.path().filename().string().rfind(batch + "-undo-", 0) == 0) undo_journal = e.path();
  }
  ASSERT_FALSE(undo_journal.empty());
  cut_in_last_line_with(undo_journal, R"("kind":"undo_renamed")", 1);
  const std::vector<std::string> undo_torn = answers_after_a_crash(home, batch, folder);
  cut_in_last_line_with(undo_journal, R"("kind":"undo_renamed")", 0);
  EXPECT_EQ(undo_torn, answers_after_a_crash(home, batch, folder));
  EXPECT_EQ(undo_torn[1].find("unread"), std::string::npos) << "the batch's state is known: " << undo_torn[1];
  EXPECT_NE(undo_torn[3].find(R"("ok":{"batch_id":"BATCH")"), std::string::npos) << undo_torn[3];
}

// Journals whose verdicts rest on their content, a few MB each: a refused
// undo journal of a listed batch, a refused batch journal, a journal with a
// damaged line and one with an invalid byte in its last line. Once they have
// settled, a second listing in the same program reads none of them again,
// answers the same, and says each refusal once.
TEST(Invoke, ASecondListingReadsNoVerdictAgain) {
  TempDir home;
  const fs::path journals = made_journal_folder(home);
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string ua = a + "-undo-cccccccc-0000-4000-8000-000000000003";
  const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::string c = "dddddddd-0000-4000-8000-000000000004";
  const std::string d = "eeeeeeee-0000-4000-8000-000000000005";
  const Fingerprint print{{1, 2}, std::string(64, 'a'), 5, 6};
  auto write = [&](const std::string& stem, auto&& fill) {
    std::ofstream out(journals / (stem + ".jsonl"), std::ios::binary);
    fill(out);
  };
  write(a, [&](std::ofstream& out) {
    out << journal_line(journal::BatchBegin{a, "/r", {}}) << journal_line(journal::Begin{a, "/r", {}, "s", "t", print});
  });
  // Refused at the line past the line bound.
  write(ua, [&](std::ofstream& out) {
    out << journal_line(journal::UndoBatchBegin{ua, a, "/r", {}});
    const std::string done = journal_line(journal::UndoBatchDone{ua, a});
    for (uint64_t i = 0; i < kMaxJournalLines; ++i) out << done;
  });
  write(b, [&](std::ofstream& out) {
    const std::string done = journal_line(journal::BatchDone{b, false});
    for (uint64_t i = 0; i <= kMaxJournalLines; ++i) out << done;
  });
  const std::string renamed = journal_line(journal::Renamed{c, std::string(60, 's'), "t"});
  write(c, [&](std::ofstream& out) {
    out << journal_line(journal::BatchBegin{c, "/r", {}}) << "{\n";
    for (int i = 0; i < 15'000; ++i) out << renamed;
  });
  write(d, [&](std::ofstream& out) {
    out << journal_line(journal::BatchBegin{d, "/r", {}});
    for (int i = 0; i < 15'000; ++i) out << renamed;
    out << "{\"kind\":\"\xff\"}\n";
  });
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(journals)) total += fs::file_size(e.path());
  ASSERT_GT(total, uint64_t{8} << 20);
  // Kept verdicts are for files that have settled (3 s after their last change).
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));

  Invoke inv(home.path());
  inv.send(R"({"id":1,"cmd":"rename_list_history"})");
  const Json first = inv.next();
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const uint64_t read_first = bytes_read_by(inv.pid());
  inv.send(R"({"id":2,"cmd":"rename_list_history"})");
  const Json second = inv.next();
  const uint64_t read_second = bytes_read_by(inv.pid()) - read_first;
  inv.finish();
  EXPECT_GT(read_first, uint64_t{4} << 20);
  EXPECT_LT(read_second, uint64_t{1} << 20) << "read " << read_second << " bytes";
  EXPECT_EQ(second["ok"], first["ok"]);
  ASSERT_EQ(first["ok"][0].size(), 1u) << first.dump();
  const Json& warnings = first["ok"][1];
  for (const std::string& refused : {ua, b, d}) {
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const Json& w) { return w.get<std::string>().find(refused) != std::string::npos; }),
              1)
        << refused << " in " << warnings.dump();
  }
}

}  // namespace
}  // namespace brindle
