// The four toolbox commands through brindle-invoke: argument checks, dialog
// notices and answers, and the online commands against the test service.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "support/https_service/https_service.h"
#include "support/invoke_process.h"
#include "support/temp_folder.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;
using brindle::testing::HttpsService;
using brindle::testing::Reply;
using brindle::testing::TempFolder;

// Runs brindle-invoke on a whole script with the test's own data folders;
// gives its output lines as compact JSON text. With `file_size_limit`, the
// runner starts under that RLIMIT_FSIZE.
std::vector<std::string> run_script(const TempFolder& home, const std::vector<std::string>& args,
                                    const std::vector<std::string>& lines,
                                    std::optional<rlim_t> file_size_limit = std::nullopt,
                                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
  testing::InvokeOptions options;
  options.program = BRINDLE_INVOKE_PATH;
  options.args = args;
  options.env = {{"XDG_DATA_HOME", (home / "data").string()}, {"XDG_STATE_HOME", (home / "state").string()}};
  // The caller's pairs are appended after the two XDG ones, so a test adds to the data folders
  // that isolate it and does not have to repeat them.
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.stderr_path = (home / "err.txt").string();
  options.file_size_limit = file_size_limit;
  testing::InvokeProcess runner(std::move(options));
  // A failed send is recorded without stopping, so the run still reaches finish() and the runner's
  // exit status and error text are reported as well.
  for (const auto& l : lines) EXPECT_TRUE(runner.send(l)) << "the runner stopped reading before: " << l.substr(0, 80);
  auto [out, status] = runner.finish();
  // Exit status 0 is expected even from a script whose commands fail: a refused command is an
  // "err" line in the output, and only a crash or a broken run ends the process otherwise.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "exit status") << "\n"
      << runner.stderr_text();
  std::vector<std::string> result;
  // Each value is written out again by dump(), so the tests compare compact text, where key order
  // and number form count but the runner's own spacing does not.
  for (const Json& j : out) result.push_back(j.dump());
  return result;
}

// Builds one script line that asks for a command. The id comes back in the reply, which lets the
// tests pair replies with calls among the dialog notices.
std::string call(int id, const char* cmd, const Json& args) {
  return Json({{"id", id}, {"cmd", cmd}, {"args", args}}).dump();
}

// Dialog answers are script lines placed ahead of the call that uses them, and each serves one
// dialog. A null answer stands for the user cancelling, and a dialog with no answer left fails the
// command with "dialog channel closed".
TEST(ToolboxInvoke, SaveCommandsWithTheirDialogs) {
  TempFolder home;
  const fs::path out = home / "out";
  fs::create_directory(out);
  // Put there before the batch save so that one of its three names is already taken.
  std::ofstream(out / "b.txt") << "existing";
  const std::string hi = encode_base64("hi");
  // The batch mixes both accepted spellings of a file, an object and a [name, body] pair, and ends
  // with an empty body, which must still be saved as a file.
  const Json ab = Json::array({Json({{"name", "a.txt"}, {"body_base64", hi}}), Json::array({"b.txt", hi}),
                               Json({{"name", "c.txt"}, {"body_base64", ""}})});
  // Calls 1 to 5 have no answer queued and must fail on their arguments alone. Call 6 takes the
  // null answer and call 7 the folder. Call 8 repeats call 7 with nothing queued. Calls 9 to 12 do
  // the same round for the single save: a chosen path, a cancel, a reserved name, then no answer.
  const auto lines = run_script(
      home, {},
      {
          call(1, "toolbox_save_outputs", Json({{"files", Json::array()}})),
          call(2, "toolbox_save_outputs", Json({{"files", Json::array({Json::array({"a/b", hi})})}})),
          call(3, "toolbox_save_output", Json({{"file", Json({{"name", "x."}, {"body_base64", hi}})}})),
          call(4, "toolbox_save_output", Json({{"file", Json({{"name", "x"}})}})),
          call(5, "toolbox_save_outputs", Json::object()),
          R"({"dialog":"folder","answer":null})",
          call(6, "toolbox_save_outputs", Json({{"files", ab}})),
          Json({{"dialog", "folder"}, {"answer", out.string()}}).dump(),
          call(7, "toolbox_save_outputs", Json({{"files", ab}})),
          call(8, "toolbox_save_outputs", Json({{"files", ab}})),
          Json({{"dialog", "save_file"}, {"answer", (out / "chosen.txt").string()}}).dump(),
          call(9, "toolbox_save_output", Json({{"file", Json({{"name", "page.txt"}, {"body_base64", hi}})}})),
          R"({"dialog":"save_file","answer":null})",
          call(10, "toolbox_save_output", Json({{"file", Json({{"name", "page.txt"}, {"body_base64", hi}})}})),
          Json({{"dialog", "save_file"}, {"answer", (out / "nul.txt").string()}}).dump(),
          call(11, "toolbox_save_output", Json({{"file", Json({{"name", "page.txt"}, {"body_base64", hi}})}})),
          call(12, "toolbox_save_output", Json({{"file", Json({{"name", "page.txt"}, {"body_base64", hi}})}})),
      });
  const std::string o = out.string();
  // No dialog_shown line comes before replies 1 to 5, which proves the argument checks run before
  // a dialog opens. From call 6 on, each reply follows its own notice. In reply 7 the taken name
  // lands in "failed" while the files on either side of it are saved, so one failure does not undo
  // or stop the batch.
  const std::vector<std::string> expected = {
      R"({"id":1,"err":"batch size must be 1..=50"})",
      R"({"id":2,"err":"invalid name: path separator, control or forbidden char"})",
      R"({"id":3,"err":"invalid name: trailing dot/space"})",
      R"({"id":4,"err":"invalid args `file` for command `toolbox_save_output`: missing field `body_base64`"})",
      R"({"id":5,"err":"invalid args `files` for command `toolbox_save_outputs`: command toolbox_save_outputs missing required key files"})",
      R"({"dialog_shown":{"kind":"folder","title":"Choose save folder","default_name":null}})",
      R"({"id":6,"ok":{"cancelled":true,"saved":[],"failed":[],"directory":null}})",
      R"({"dialog_shown":{"kind":"folder","title":"Choose save folder","default_name":null}})",
      R"({"id":7,"ok":{"cancelled":false,"saved":[")" + o + R"(/a.txt",")" + o +
          R"(/c.txt"],"failed":[{"name":"b.txt","error":"file already exists"}],"directory":")" + o + R"("}})",
      R"({"dialog_shown":{"kind":"folder","title":"Choose save folder","default_name":null}})",
      R"({"id":8,"err":"dialog channel closed"})",
      R"({"dialog_shown":{"kind":"save_file","title":"Save file","default_name":"page.txt"}})",
      R"({"id":9,"ok":{"cancelled":false,"saved":[")" + o + R"(/chosen.txt"],"failed":[],"directory":")" + o +
          R"("}})",
      R"({"dialog_shown":{"kind":"save_file","title":"Save file","default_name":"page.txt"}})",
      R"({"id":10,"ok":{"cancelled":true,"saved":[],"failed":[],"directory":null}})",
      R"({"dialog_shown":{"kind":"save_file","title":"Save file","default_name":"page.txt"}})",
      R"({"id":11,"err":"invalid name: windows reserved name"})",
      R"({"dialog_shown":{"kind":"save_file","title":"Save file","default_name":"page.txt"}})",
      R"({"id":12,"err":"dialog channel closed"})",
  };
  // Comparing the whole list also catches an extra, missing or misplaced notice, which checks on
  // single replies would let through.
  EXPECT_EQ(lines, expected);
  std::ifstream b(out / "b.txt");
  // The reply alone does not prove the old file survived, so its content is read back.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), "existing");
  EXPECT_TRUE(fs::exists(out / "chosen.txt"));
  // The name the user picks is checked too: page.txt passes as the suggestion, but the answer
  // nul.txt is refused after the dialog, and no file may be left behind.
  EXPECT_FALSE(fs::exists(out / "nul.txt"));
}

// Exceeding RLIMIT_FSIZE raises SIGXFSZ, whose default action kills the process. run_script
// expects a normal exit, so this passes only if the signal is dealt with and the write reports an
// error instead.
TEST(ToolboxInvoke, AFileSizeLimitFailsTheWriteNotTheProcess) {
  TempFolder home;
  const fs::path out = home / "out";
  fs::create_directory(out);
  // With the limit of 64 KiB (65536 bytes), the middle file of 256 KiB (262144 bytes) cannot be
  // written, while its two small neighbours fit. The file after it shows that the batch carries
  // on.
  const Json files = Json::array({Json({{"name", "small.txt"}, {"body_base64", encode_base64("hi")}}),
                                  Json({{"name", "big.bin"}, {"body_base64", encode_base64(std::string(256 << 10, 'b'))}}),
                                  Json({{"name", "after.txt"}, {"body_base64", encode_base64("still")}})});
  const auto lines = run_script(home, {},
                                {Json({{"dialog", "folder"}, {"answer", out.string()}}).dump(),
                                 call(1, "toolbox_save_outputs", Json({{"files", files}}))},
                                64 << 10);
  const std::string o = out.string();
  // Two script lines give two output lines, but not one for one: the dialog answer prints nothing,
  // and the call prints its notice and then its reply.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"id":1,"ok":{"cancelled":false,"saved":[")" + o + R"(/small.txt",")" + o +
                          R"(/after.txt"],"failed":[{"name":"big.bin","error":"write failed"}],"directory":")" + o +
                          R"("}})");
  // No temporary file is left in the user's folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"after.txt", "small.txt"}));
}

TEST(ToolboxInvoke, OnlineRequestsAndCancel) {
  TempFolder home;
  const std::string id1 = "6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a41", id2 = "6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a42";
  // Wraps the request under the "request" key the command expects. Without a body the body_base64
  // key is left out altogether, not sent as null or as an empty string.
  auto req = [](const std::string& id, const char* path, std::optional<std::string> body = std::nullopt) {
    Json r = Json({{"request_id", id}, {"path", path}});
    if (body) r["body_base64"] = *body;
    return Json({{"request", r}});
  };

  // The deadline option ends a request the service never answers.
  HttpsService silent_svc;
  Reply silent;
  silent.never_answer = true;
  silent_svc.route("GET", "/api/health", silent);
  // The deadline is cut to 300 ms so the test ends quickly. The service accepts the request but
  // never answers, so only the deadline can produce this reply.
  EXPECT_EQ(run_script(home,
                       {"--service-origin", silent_svc.origin(), "--ca-file", silent_svc.ca_file(),
                        "--toolbox-deadline-ms", "300"},
                       {call(1, "toolbox_online_request", req(id1, "/api/health"))}),
            std::vector<std::string>{R"({"id":1,"err":"deadline exceeded"})"});

  // A cancel refuses its id, in any of its forms, for the marker lifetime:
  // long enough for the next line on a busy machine. The script's sleep
  // outlasts it, so the id is free again after.
  HttpsService svc;
  svc.route("POST", "/api/convert/pptpdf", HttpsService::echo_part("file"));
  // One constant feeds both the marker lifetime option and the script's sleep, so the sleep cannot
  // become shorter than the lifetime when the value is changed.
  constexpr int kMarkerTtlMs = 2000;
  // Call 2 cancels id2 before any request uses it, written in braces and upper case, and call 3
  // uses the plain lower-case form, so both must come down to the same id. After the sleep call 4
  // uses id2 again. Calls 5 to 7 carry an id one digit short, a number and a word that is no id.
  const auto lines = run_script(
      home,
      {"--service-origin", svc.origin(), "--ca-file", svc.ca_file(), "--cancel-marker-ttl-ms",
       std::to_string(kMarkerTtlMs)},
      {
          call(1, "toolbox_online_request", req(id1, "/api/convert/pptpdf", encode_base64("slides"))),
          call(2, "toolbox_online_cancel", Json({{"requestId", "{6F1C2A9E-0B3D-4E5F-8A7B-9C0D1E2F3A42}"}})),
          call(3, "toolbox_online_request", req(id2, "/api/health")),
          R"({"sleep_ms":)" + std::to_string(kMarkerTtlMs) + "}",
          call(4, "toolbox_online_request", req(id2, "/api/convert/pptpdf", encode_base64("again"))),
          call(5, "toolbox_online_cancel", Json({{"requestId", "6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a4"}})),
          call(6, "toolbox_online_cancel", Json({{"requestId", 5}})),
          call(7, "toolbox_online_request", Json({{"request", Json({{"request_id", "nope"}, {"path", "/api/health"}})}})),
      });
  // Eight script lines give seven replies, since the sleep prints nothing. The indexes below are
  // therefore the call ids minus one.
  ASSERT_EQ(lines.size(), 7u);
  // The service echoes the uploaded part, so the content-length of 6 is the length of "slides" and
  // the body comes back as the same base64 text.
  EXPECT_EQ(lines[0], R"({"id":1,"ok":{"request_id":")" + id1 +
                          R"(","status":200,"headers":{"content-length":"6","content-type":"application/octet-stream"},"body_base64":")" +
                          encode_base64("slides") + R"("}})");
  EXPECT_EQ(lines[1], R"({"id":2,"ok":null})");
  EXPECT_EQ(lines[2], R"({"id":3,"err":"request cancelled"})");
  EXPECT_NE(lines[3].find(R"("status":200)"), std::string::npos) << lines[3];  // the marker has expired
  // 77 is the length of the expected prefix, and 76 fits the shorter one for call 7. Only the
  // prefix is compared, which leaves the parser's own detail after the colon free to vary. A
  // change to a command or argument name needs new counts.
  EXPECT_EQ(lines[4].substr(0, 77), R"({"id":5,"err":"invalid args `requestId` for command `toolbox_online_cancel`: )");
  EXPECT_EQ(lines[5].substr(0, 77), R"({"id":6,"err":"invalid args `requestId` for command `toolbox_online_cancel`: )");
  EXPECT_EQ(lines[6].substr(0, 76), R"({"id":7,"err":"invalid args `request` for command `toolbox_online_request`: )");
  // The two are calls 1 and 4. Call 3 was refused by the marker, and the last three failed on
  // their arguments.
  EXPECT_EQ(svc.request_count(), 2u);  // the refused request sent nothing
}

// Where libcurl cannot be loaded, an online request says why, in the loader's
// words, and sends nothing; the saves still work.
TEST(ToolboxInvoke, WithoutLibcurlTheRequestSaysTheLoadersReason) {
  TempFolder home;
  // Found before the system's copy, and no library at all.
  fs::create_directory(home / "libs");
  // The temporary stream creates an empty file and closes it at once. The loader finds it through
  // LD_LIBRARY_PATH but cannot load it as a library.
  std::ofstream(home / "libs" / "libcurl.so.4");
  fs::create_directory(home / "out");
  HttpsService svc;
  const auto lines = run_script(
      home, {"--service-origin", svc.origin(), "--ca-file", svc.ca_file()},
      {call(1, "toolbox_online_request",
            Json({{"request", Json({{"request_id", "6f1c2a9e-0b3d-4e5f-8a7b-9c0d1e2f3a41"}, {"path", "/api/health"}})}})),
       Json({{"dialog", "folder"}, {"answer", (home / "out").string()}}).dump(),
       call(2, "toolbox_save_outputs",
            Json({{"files", Json::array({Json::array({"a.txt", encode_base64("hi")})})}}))},
      std::nullopt, {{"LD_LIBRARY_PATH", (home / "libs").string()}});
  ASSERT_EQ(lines.size(), 3u);
  // Only the text up to the path is fixed here, because the loader's explanation after it depends
  // on the system.
  const std::string refused = R"({"id":1,"err":"libcurl unavailable: cannot load libcurl.so.4: )" +
                              (home / "libs").string() + "/libcurl.so.4: ";
  EXPECT_EQ(lines[0].substr(0, refused.size()), refused);
  // lines[1] is the folder dialog's notice, so the save's reply is the third line.
  EXPECT_NE(lines[2].find(R"("saved":[")"), std::string::npos) << lines[2];
  EXPECT_EQ(svc.request_count(), 0u);
}

}  // namespace
}  // namespace brindle
