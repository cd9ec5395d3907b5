// The worker loop with short timings: back-off, heartbeats, another process
// raising the discard limit, and the end by disconnection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/https_service/https_service.h"
#include "support/temp_folder.h"
#include "telemetry/file_store.h"
#include "telemetry/startup.h"
#include "test_clock.h"

namespace brindle::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindle::testing::HttpsService;
using brindle::testing::Reply;
using brindle::testing::TempFolder;
using SteadyClock = std::chrono::steady_clock;

class Loop : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!handle) return;
    TelemetryState state;
    state.handle = handle;
    run_exit_step(state, 2s);
    wait_gone();
  }
  void wait_gone() {
    const auto end = SteadyClock::now() + 10s;
    while (handle->sender.try_send(VisibilityCmd{true}) != PostOutcome::kClosed && SteadyClock::now() < end)
      std::this_thread::sleep_for(5ms);
  }

  TelemetryConfig config() {
    TelemetryConfig c;
    c.base_dir = base.path();
    c.version = "1.0.6";
    c.clock = &clock;
    c.timing.command_wait = 20ms;
    c.timing.sweep_interval_min = 60s;
    return c;
  }
  void start(const TelemetryConfig& c) {
    auto h = init_telemetry(c);
    ASSERT_TRUE(h.ok()) << h.error();
    handle = *h;
  }
  std::vector<Event> queue_of(const fs::path& dir) {
    auto bytes = read_small_file(dir / "queue.json", 1 << 20);
    if (!bytes) return {};
    auto events = parse_event_list(*bytes);
    return events ? std::move(*events) : std::vector<Event>{};
  }

  TempFolder base;
  testing::ShiftedClock clock;  // TearDown waits for the worker, which reads it
  std::shared_ptr<const TelemetryHandle> handle;
};

TEST_F(Loop, RetriesBackOffAndAreCapped) {
  HttpsService svc;
  Reply busy;
  busy.status = 503;
  svc.route("POST", kUploadPath, busy);
  TelemetryConfig c = config();
  c.upload.origin = svc.origin();
  c.upload.ca_file = svc.ca_file();
  c.timing.retry_delay_min = 100ms;
  c.timing.retry_delay_max = 400ms;
  start(c);
  std::vector<SteadyClock::time_point> at;
  while (at.size() < 6 && svc.wait_for_requests(at.size() + 1, 10s)) at.push_back(SteadyClock::now());
  ASSERT_EQ(at.size(), 6u);
  const std::chrono::milliseconds least[] = {100ms, 200ms, 400ms, 400ms, 400ms};
  for (size_t i = 0; i < 5; ++i) EXPECT_GE(at[i + 1] - at[i], least[i] - 15ms) << "gap " << i;
  EXPECT_LT(at[5] - at[4], 1500ms) << "the back-off stops growing at its cap";
  TelemetryState state;
  state.handle = handle;
  run_exit_step(state, 2s);
  wait_gone();
}

TEST_F(Loop, HeartbeatsComeAtTheirInterval) {
  TelemetryConfig c = config();
  c.timing.heartbeat_interval = 150ms;
  start(c);
  std::this_thread::sleep_for(700ms);
  auto dirs = list_session_dirs(base.path());
  ASSERT_EQ(dirs.size(), 1u);
  size_t beats = 0;
  for (const auto& e : queue_of(dirs[0])) beats += e.event == EventName::kSessionHeartbeat;
  EXPECT_GE(beats, 2u);
  EXPECT_LE(beats, 5u);
}

TEST_F(Loop, RaisedDiscardLimitEndsTheSessionCleanAndStartsANewOne) {
  start(config());
  auto first = list_session_dirs(base.path());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(write_prefs(base.path(), true, static_cast<uint64_t>(clock.wall_ms())).ok());
  std::vector<fs::path> now;
  for (int i = 0; i < 200 && now.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    now = list_session_dirs(base.path());
  }
  ASSERT_EQ(now.size(), 2u);
  EXPECT_TRUE(read_session_snapshot(first[0]).value()->clean);
  for (const auto& e : queue_of(first[0])) EXPECT_NE(e.event, EventName::kSessionEnd);
}

TEST_F(Loop, ClosedChannelRecordsAnUnknownEnd) {
  start(config());
  const fs::path dir = list_session_dirs(base.path()).at(0);
  // The last handle, and with it the last sender, goes: the channel closes.
  handle.reset();
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    std::this_thread::sleep_for(10ms);
    auto q = queue_of(dir);
    auto snap = read_session_snapshot(dir);
    ended = !q.empty() && q.back().event == EventName::kSessionEnd && snap && *snap && (*snap)->clean;
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(queue_of(dir).back().exit_reason, ExitReason::kUnknown);
}

}  // namespace
}  // namespace brindle::telemetry
