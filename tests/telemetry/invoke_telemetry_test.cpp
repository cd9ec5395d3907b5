// brindle-invoke hosting telemetry as the program does, against the HTTPS
// test service: an orderly run is not reported later, a killed run is.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/https_service/https_service.h"
#include "support/invoke_process.h"
#include "support/temp_folder.h"
#include "waiting.h"
#include "worker_fixture.h"

namespace brindle::telemetry {
namespace {

namespace fs = std::filesystem;
using brindle::testing::HttpsService;
using brindle::testing::Reply;
using brindle::testing::TempFolder;
using testing::eventually;
using testing::events_sent;
using testing::kPatience;

class Invoke : public brindle::testing::InvokeProcess {
 public:
  Invoke(const fs::path& home, const HttpsService& svc, std::vector<std::pair<std::string, std::string>> env = {})
      : InvokeProcess(options(home, {BRINDLE_INVOKE_PATH, "--service-origin", svc.origin(), "--ca-file", svc.ca_file()},
                              std::move(env))) {}

  // Where no name lookup is ever answered, against a service known by name.
  static std::unique_ptr<Invoke> where_lookups_hang(const fs::path& home) {
    return std::unique_ptr<Invoke>(new Invoke(
        options(home, {SILENT_RESOLVER_PATH, BRINDLE_INVOKE_PATH, "--service-origin", "https://telemetry.quiet.test"}, {})));
  }

 private:
  explicit Invoke(brindle::testing::InvokeOptions o) : InvokeProcess(std::move(o)) {}

  // `command`: the program and its service options, or a wrapper before them.
  static brindle::testing::InvokeOptions options(const fs::path& home, std::vector<std::string> command,
                                                 std::vector<std::pair<std::string, std::string>> env) {
    brindle::testing::InvokeOptions o;
    o.program = command.front();
    o.args.assign(command.begin() + 1, command.end());
    o.args.push_back("--telemetry");
    o.unset = {"BRINDLE_TELEMETRY_SELFTEST"};
    o.env = {{"XDG_STATE_HOME", (home / "state").string()}, {"XDG_DATA_HOME", (home / "data").string()}};
    for (auto& e : env) o.env.push_back(std::move(e));
    o.stderr_path = (home / "stderr.txt").string();
    o.line_timeout_ms = static_cast<int>(std::chrono::milliseconds(kPatience).count());
    return o;
  }
};

// A command that waits for the worker, asked again while the worker is still
// inside its first upload and sweep, which on a loaded machine can outlast
// the command's one-second wait. The telemetry commands that wait are
// idempotent.
Json ask_waiting(Invoke& run, const std::string& line) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  Json answer;
  do {
    run.send(line);
    answer = run.next();
  } while (answer.is_object() && answer.value("err", "") == "telemetry: ack timeout" &&
           std::chrono::steady_clock::now() < end);
  return answer;
}

std::string describe(const Json& e) {
  std::string k = e["event"].get<std::string>();
  for (const char* opt : {"feature", "outcome", "error_code", "exit_reason"})
    if (e.contains(opt)) k += ":" + e[opt].get<std::string>();
  return k;
}

std::vector<std::string> kinds_of(const HttpsService& svc, const std::string& session) {
  std::vector<std::string> out;
  for (const auto& e : events_sent(svc))
    if (e["session_id"] == session) out.push_back(describe(e));
  return out;
}

// The snapshot of the one session under `home`.
Json only_snapshot(const fs::path& home) {
  const fs::path states = home / "state" / "com.brindle.trellis" / "telemetry" / "states";
  EXPECT_EQ(std::distance(fs::directory_iterator(states), fs::directory_iterator()), 1);
  std::ifstream snap(fs::directory_iterator(states)->path() / "snapshot.json");
  return Json::parse(std::string((std::istreambuf_iterator<char>(snap)), {}));
}

// A later start's sweep sends what the earlier run left, its orderly end
// included, and reports no abnormal exit.
void expect_next_start_reports_an_orderly_end(const fs::path& home, const HttpsService& svc) {
  {
    Invoke run(home, svc);
    run.send(R"({"id":1,"cmd":"telemetry_get_state"})");
    EXPECT_EQ(run.next(), Json::parse(R"({"id":1,"ok":{"enabled":true,"ready":true}})"));
    EXPECT_TRUE(eventually([&] {
      for (const auto& e : events_sent(svc))
        if (describe(e) == "session_end:user_quit") return true;
      return false;
    })) << "the first run's orderly end reaches the service";
    run.send(R"({"exit":0})");
    run.wait();
  }
  for (const auto& e : events_sent(svc)) EXPECT_NE(e["event"].get<std::string>(), "abnormal_exit") << e.dump();
}

TEST(InvokeTelemetry, OrderlyRunThenKilledRunThenTheReport) {
  HttpsService svc;
  Reply ok;
  ok.status = 204;
  svc.route("POST", "/api/desktop/events", ok);
  TempFolder home;

  std::string first;
  {
    Invoke run(home.path(), svc, {{"BRINDLE_TELEMETRY_SELFTEST", "1"}});
    run.send(R"({"id":1,"cmd":"telemetry_get_state"})");
    EXPECT_EQ(run.next(), Json::parse(R"({"id":1,"ok":{"enabled":true,"ready":true}})"));
    run.send(R"({"id":2,"cmd":"telemetry_record","args":{"feature":"rename","outcome":"success","durationMs":5}})");
    EXPECT_EQ(run.next(), Json::parse(R"({"id":2,"ok":null})"));
    // The exit step may cut the final upload short, as in the program.
    ASSERT_TRUE(svc.wait_for_requests(1, kPatience)) << home.read("stderr.txt");
    run.send(R"({"window":"hide"})");
    run.send(R"({"window":"show"})");
    run.send(R"({"window":"focus"})");
    run.send(R"({"exit":0})");
    const int status = run.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  first = events_sent(svc).at(0)["session_id"].get<std::string>();
  EXPECT_EQ(events_sent(svc).at(0)["is_test"], true);

  std::string second;
  {
    Invoke run(home.path(), svc);
    run.send(R"({"id":1,"cmd":"telemetry_get_state"})");
    EXPECT_EQ(run.next(), Json::parse(R"({"id":1,"ok":{"enabled":true,"ready":true}})"));
    EXPECT_EQ(ask_waiting(run, R"({"id":2,"cmd":"telemetry_set_update_intent","args":{"value":false}})"),
              Json::parse(R"({"id":2,"ok":null})"));
    for (const auto& e : events_sent(svc))
      if (e["session_id"] != first) second = e["session_id"].get<std::string>();
    run.kill9();
  }

  const size_t before = svc.request_count();
  {
    Invoke run(home.path(), svc);
    run.send(R"({"id":1,"cmd":"telemetry_get_state"})");
    EXPECT_EQ(run.next(), Json::parse(R"({"id":1,"ok":{"enabled":true,"ready":true}})"));
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : events_sent(svc))
        if (e["event"] == "abnormal_exit") return true;
      return false;
    }));
    run.send(R"({"exit":3})");
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  }
  EXPECT_GT(svc.request_count(), before);
  size_t abnormal = 0;
  for (const auto& e : events_sent(svc)) {
    if (e["event"] != "abnormal_exit") continue;
    ++abnormal;
    EXPECT_NE(e["session_id"], first) << "an orderly quit is never reported";
    EXPECT_EQ(e["error_code"], "unclean_exit");
    if (!second.empty()) {
      EXPECT_EQ(e["session_id"], second);
    }
  }
  EXPECT_EQ(abnormal, 1u);
  // Whatever the first run could not send before it ended is drained by a
  // later run's sweep, its orderly end included.
  const std::vector<std::string> first_kinds = kinds_of(svc, first);
  ASSERT_FALSE(first_kinds.empty());
  EXPECT_EQ(first_kinds.front(), "session_start");
  for (const char* k : {"window_shown", "feature:rename:success", "window_hidden", "session_end:user_quit"})
    EXPECT_NE(std::find(first_kinds.begin(), first_kinds.end(), k), first_kinds.end()) << k;
}

// A burst of page reports fills the worker's channel; quitting right after
// still ends the session in order, so the next start reports nothing.
TEST(InvokeTelemetry, QuitBehindAFullChannelIsNoCrash) {
  HttpsService svc;
  Reply ok;
  ok.status = 204;
  svc.route("POST", "/api/desktop/events", ok);
  TempFolder home;
  {
    Invoke run(home.path(), svc);
    run.send(R"({"id":0,"cmd":"telemetry_get_state"})");
    EXPECT_EQ(run.next(), Json::parse(R"({"id":0,"ok":{"enabled":true,"ready":true}})"));
    // One write, so that the runner reads the quit right behind the reports.
    std::string script;
    for (int i = 1; i <= 300; ++i)
      script += R"({"id":)" + std::to_string(i) + R"(,"cmd":"telemetry_record","args":{"feature":"undo"}})" "\n";
    run.send(script + R"({"exit":0})");
    const int status = run.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(only_snapshot(home.path())["clean"], true) << "the quit was acknowledged as an orderly end";
  expect_next_start_reports_an_orderly_end(home.path(), svc);
}

// The service's name never resolves, so the worker is inside an upload whose
// name lookup never ends when the quit comes. The quit is still recorded as
// an orderly end, and the next start reports no abnormal exit.
TEST(InvokeTelemetry, OrderlyQuitWhileANameLookupNeverEnds) {
  TempFolder home;
  {
    auto invoke = Invoke::where_lookups_hang(home.path());
    Invoke& run = *invoke;
    run.send(R"({"id":1,"cmd":"telemetry_get_state"})");
    const Json state = run.next();
    if (state.is_null() && brindle::testing::InvokeProcess::exit_code(run.wait()) == 125)
      GTEST_SKIP() << "no namespaces here: " << home.read("stderr.txt");
    ASSERT_EQ(state, Json::parse(R"({"id":1,"ok":{"enabled":true,"ready":true}})"));
    // A command that waits for the worker times out while the worker is
    // inside the upload; asked until it does.
    bool busy = false;
    const auto end = std::chrono::steady_clock::now() + kPatience;
    for (int id = 2; !busy && std::chrono::steady_clock::now() < end; ++id) {
      run.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"telemetry_set_update_intent","args":{"value":false}})");
      busy = run.next().value("err", "") == "telemetry: ack timeout";
    }
    ASSERT_TRUE(busy) << "the worker never started its upload";
    run.send(R"({"exit":0})");
    const int status = run.wait();
    ASSERT_TRUE(WIFEXITED(status)) << home.read("stderr.txt");
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(only_snapshot(home.path())["clean"], true) << "the quit was acknowledged as an orderly end";

  HttpsService svc;
  Reply ok;
  ok.status = 204;
  svc.route("POST", "/api/desktop/events", ok);
  expect_next_start_reports_an_orderly_end(home.path(), svc);
}

TEST(InvokeTelemetry, SwitchOffWithoutAServiceAndEndOfInput) {
  HttpsService svc;
  TempFolder home;
  Invoke run(home.path(), svc);
  EXPECT_EQ(ask_waiting(run, R"({"id":1,"cmd":"telemetry_set_enabled","args":{"enabled":false}})"),
            Json::parse(R"({"id":1,"ok":{"enabled":false}})"));
  run.send(R"({"id":2,"cmd":"telemetry_get_state"})");
  EXPECT_EQ(run.next(), Json::parse(R"({"id":2,"ok":{"enabled":false,"ready":true}})"));
  run.send(R"({"id":3,"cmd":"telemetry_record","args":{"feature":"undo","durationMs":1.5}})");
  EXPECT_EQ(run.next()["err"], "invalid args `durationMs` for command `telemetry_record`: invalid type: floating point `1.5`, expected u64");
  run.send(R"({"id":4,"cmd":"telemetry_record","args":{"feature":"undo","count":4294967296}})");
  EXPECT_EQ(run.next()["err"].get<std::string>().rfind("invalid args `count` for command `telemetry_record`: ", 0), 0u);
  run.send(R"({"id":5,"cmd":"telemetry_report_error","args":{"errorCode":"JS_ERROR"}})");
  EXPECT_EQ(run.next(), Json::parse(R"({"id":5,"ok":null})"));
  run.send(R"({"id":7,"cmd":"telemetry_record","args":{"feature":"undo","durationMs":-1}})");
  EXPECT_EQ(run.next()["err"].get<std::string>().rfind("invalid args `durationMs` for command `telemetry_record`: ", 0), 0u);
  run.send(R"({"id":8,"cmd":"telemetry_record","args":{"feature":")" + std::string(100000, 'x') + R"(","outcome":null,"count":null}})");
  EXPECT_EQ(run.next(), Json::parse(R"({"id":8,"ok":null})"));
  run.send(R"({"id":9,"cmd":"telemetry_set_update_intent","args":{"value":"yes"}})");
  EXPECT_EQ(run.next()["err"].get<std::string>().rfind("invalid args `value` for command `telemetry_set_update_intent`: ", 0), 0u);
  run.send(R"({"id":6,"cmd":"telemetry_record","args":{}})");
  EXPECT_EQ(run.next()["err"], "invalid args `feature` for command `telemetry_record`: command telemetry_record missing required key feature");
  const int status = run.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream prefs(home / "state" / "com.brindle.trellis" / "telemetry" / "prefs.json");
  std::string text((std::istreambuf_iterator<char>(prefs)), {});
  EXPECT_EQ(text.rfind(R"({"enabled":false,"discard_before_ms":)", 0), 0u) << text;
}

}  // namespace
}  // namespace brindle::telemetry
