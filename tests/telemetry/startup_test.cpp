// Telemetry start-up on real folders: what a first start creates, what a
// switched-off or damaged preferences file does, and the self-test mark.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_folder.h"
#include "telemetry/file_store.h"
#include "telemetry/startup.h"
#include "test_clock.h"

namespace brindle::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindle::testing::TempFolder;

// Outlives the workers: every test waits for its worker to end.
testing::ManualClock g_clock;

TelemetryConfig config_for(const fs::path& base) {
  TelemetryConfig c;
  c.base_dir = base;
  c.version = "1.0.6";
  c.clock = &g_clock;
  return c;  // no upload origin: no client
}

// Ends the worker of `h` and waits until it is gone.
void stop(const std::shared_ptr<const TelemetryHandle>& h) {
  // A temporary state around the handle, since the exit step takes a state and most tests hold
  // only the handle.
  TelemetryState state;
  state.handle = h;
  run_exit_step(state, false, 2s);
  const auto end = std::chrono::steady_clock::now() + 5s;
  // `kClosed` is the sign that the worker no longer receives. The wait uses the real clock, as
  // `g_clock` does not move by itself, and gives up quietly after 5 s. Tests call this before
  // their temporary folder goes away, because the worker may still write there.
  while (h->sender.try_send(VisibilityCmd{true}) != PostOutcome::kClosed && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
}

std::vector<fs::path> sessions(const fs::path& base) { return list_session_dirs(base); }

TEST(Startup, FirstStartCreatesPrefsAndTheFirstSession) {
  TempFolder home;
  const fs::path base = home / "telemetry";
  auto h = init_telemetry(config_for(base));
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_TRUE((*h)->enabled->load());
  EXPECT_EQ(home.read("telemetry/prefs.json"), R"({"enabled":true,"discard_before_ms":0})");
  auto dirs = sessions(base);
  ASSERT_EQ(dirs.size(), 1u);
  auto queue = parse_event_list(read_small_file(dirs[0] / "queue.json", 1 << 20).value()).value();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].event, EventName::kSessionStart);
  EXPECT_FALSE(queue[0].is_test);
  auto snap = read_session_snapshot(dirs[0]).value().value();
  EXPECT_EQ(snap.session_id, dirs[0].filename().string());
  EXPECT_EQ((*h)->marker_path.parent_path(), base);
  // The name joins pid and process identity, so a later process that gets the same pid does not
  // share the marker.
  EXPECT_EQ((*h)->marker_path.filename().string(),
            "panic-" + std::to_string(snap.pid) + "-" + std::to_string(snap.process_create_identity) + ".marker");
  stop(*h);
  // Read only after `stop`, because the clean mark is written as part of ending the worker.
  EXPECT_TRUE(read_session_snapshot(dirs[0]).value()->clean);
}

TEST(Startup, ALinkToTheTelemetryFolderIsFollowedOnceAtStart) {
  TempFolder home;
  fs::create_directory(home / "real");
  fs::create_directory(home / "other");
  fs::create_directory_symlink(home / "real", home / "telemetry");
  auto h = init_telemetry(config_for(home / "telemetry"));
  ASSERT_TRUE(h.ok()) << h.error();
  // Looked up under "real" and not through the link, which proves where the session was created.
  auto dirs = sessions(home / "real");
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ((*h)->marker_path.parent_path(), home / "real") << "the crash handler's path names the folder opened";
  // Pointed elsewhere while the program runs: it keeps to the folder it opened.
  fs::remove(home / "telemetry");
  // The configured path now leads to "other" while the worker still runs. The final snapshot
  // written during `stop` must nevertheless land in "real", and "other" must stay empty.
  fs::create_directory_symlink(home / "other", home / "telemetry");
  stop(*h);
  EXPECT_TRUE(fs::is_empty(home / "other"));
  EXPECT_TRUE(read_session_snapshot(dirs[0]).value()->clean);
}

TEST(Startup, SwitchedOffLeavesTheSessionFolderEmpty) {
  TempFolder base;
  // Written before the start, so this is not a first start and the stored values must be taken
  // over instead of the defaults.
  ASSERT_TRUE(write_prefs(base.path(), false, 42).ok());
  auto h = init_telemetry(config_for(base.path()));
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_FALSE((*h)->enabled->load());
  auto dirs = sessions(base.path());
  ASSERT_EQ(dirs.size(), 1u);
  // The session folder is still created, but without a queue or a snapshot in it.
  EXPECT_TRUE(fs::is_empty(dirs[0]));
  stop(*h);
  // Checked after the worker has ended, so neither the start nor the exit step may have rewritten
  // the preferences.
  EXPECT_EQ(base.read("prefs.json"), R"({"enabled":false,"discard_before_ms":42})");
}

TEST(Startup, DamagedPrefsStopStartUpAndAreNeverRewritten) {
  // An empty file counts as damaged, not as missing: only a missing file makes a first start that
  // writes the defaults. Otherwise a damaged file could switch telemetry back on for someone who
  // had turned it off.
  for (std::string bad : {std::string(), std::string("{}"), std::string("not json"), std::string(R"({"enabled":"true"})")}) {
    TempFolder base;
    base.write("prefs.json", bad);
    auto h = init_telemetry(config_for(base.path()));
    ASSERT_FALSE(h.ok());
    // `rfind` with position 0 can match only at the very start, so this tests for the prefix and
    // leaves the parser's own wording free.
    EXPECT_EQ(h.error().rfind("telemetry: parse prefs: ", 0), 0u) << h.error();
    EXPECT_EQ(base.read("prefs.json"), bad);
    EXPECT_FALSE(fs::exists(base / "states"));
  }
  TempFolder folder;
  // A folder under the file's name exists but cannot be read as a file, so the error is the one
  // for reading and not the one for parsing.
  fs::create_directory(folder / "prefs.json");
  auto h = init_telemetry(config_for(folder.path()));
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().rfind("telemetry: read prefs failed: ", 0), 0u) << h.error();
}

TEST(Startup, OverlongVersionAndClockBeforeEpoch) {
  TempFolder home;
  TelemetryConfig c = config_for(home / "telemetry");
  c.version = std::string(33, '1');
  auto h = init_telemetry(c);
  EXPECT_EQ(h.error(), "version longer than 32 chars");
  EXPECT_FALSE(fs::exists(home / "telemetry")) << "nothing is created before the check";

  testing::ManualClock clock;  // start-up fails before any worker exists
  clock.set_wall(-1);
  // Exactly 32 characters pass the length check. The start then gets as far as the clock, which
  // the different error message proves.
  c.version = std::string(32, '1');
  c.clock = &clock;
  h = init_telemetry(c);
  EXPECT_EQ(h.error(), "telemetry: clock before epoch: second time provided was later than self");
}

TEST(Startup, SelfTestMarkIsExactlyOne) {
  // The text is compared as a whole: no trimming, no reading as a number ("01" fails) and no other
  // word for yes.
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"1 ", false}, {" 1", false}, {"01", false},
                                                {"yes", false}, {"", false}};
  for (const auto& [value, mark] : cases) {
    ::setenv(kSelfTestVariable, value, 1);
    EXPECT_EQ(selftest_from_env(), mark) << '"' << value << '"';
  }
  ::unsetenv(kSelfTestVariable);
  EXPECT_FALSE(selftest_from_env());
}

TEST(Startup, StartTelemetryRegistersTheHandleAndReportsVisibility) {
  TempFolder base;
  TelemetryState state;
  // Atomic because the callbacks may set these flags on another thread while the test polls them.
  std::atomic<bool> done{false};
  std::atomic<bool> reported{false};
  start_telemetry(
      state, config_for(base.path()),
      [&reported](TelemetryState& s) {
        send_visibility_change(s, true);
        reported = true;
      },
      [&done] { done = true; });
  // Waits at most 500 × 10 ms, about 5 s. On a timeout the assertion below fails, so the test does
  // not hang.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done);
  EXPECT_TRUE(reported);
  auto h = clone_telemetry_handle(state);
  ASSERT_TRUE(h);
  stop(h);

  // A failing start leaves the state empty and reports nothing.
  TempFolder bad;
  bad.write("prefs.json", "x");
  TelemetryState empty;
  // Both flags are still true from the first start. Without the reset the loop below would end at
  // once and the checks would prove nothing.
  done = false;
  reported = false;
  start_telemetry(empty, config_for(bad.path()), [&reported](TelemetryState&) { reported = true; }, [&done] { done = true; });
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  // The last callback runs after a failed start as well, so code waiting for it is released either
  // way. Only the visibility callback depends on success.
  EXPECT_TRUE(done);
  EXPECT_FALSE(reported);
  EXPECT_FALSE(clone_telemetry_handle(empty));
}

}  // namespace
}  // namespace brindle::telemetry
