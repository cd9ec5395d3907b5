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
#include "waiting.h"
#include "worker_fixture.h"

namespace brindle::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindle::testing::HttpsService;
using brindle::testing::Reply;
using brindle::testing::TempFolder;

using testing::eventually;
using testing::kPatience;

class Loop : public testing::WorkerFixture {
 protected:
  TelemetryConfig config() {
    TelemetryConfig c = WorkerFixture::config(20ms);
    c.timing.sweep_interval_min = 60s;
    return c;
  }
  // Returns once the worker has handled a command posted now, and so has
  // finished every pass begun before.
  void round_trip() {
    auto r = post_and_wait<Status>(
        *state.handle, [](ReplySender<Status> tx) { return WorkerCommand(SetUpdateIntentCmd{false, std::move(tx)}); },
        kPatience);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // Lets the worker run whole passes at the clock's current reading. Two
  // commands a little apart land, as a rule, in two passes, so the first
  // pass has also finished its periodic work; a test that relies on this
  // only for "nothing happened" cannot fail by it, at most miss a fault.
  void settle() {
    round_trip();
    std::this_thread::sleep_for(3 * config().timing.command_wait);
    round_trip();
  }
  std::vector<Event> queue_of(const fs::path& dir) {
    auto bytes = read_small_file(dir / "queue.json", 1 << 20);
    if (!bytes) return {};
    auto events = parse_event_list(*bytes);
    return events ? std::move(*events) : std::vector<Event>{};
  }
  size_t count_of(EventName name) {
    auto dirs = list_session_dirs(base.path());
    if (dirs.size() != 1) return 0;
    size_t n = 0;
    for (const auto& e : queue_of(dirs[0])) n += e.event == name;
    return n;
  }

  // Outlives the worker: TearDown waits for it to end.
  testing::ManualClock manual;  // the worker's schedule moves only when a test says so
};

TEST_F(Loop, RetriesBackOffAndAreCapped) {
  HttpsService svc;
  Reply busy;
  busy.status = 503;
  svc.route("POST", kUploadPath, busy);
  TelemetryConfig c = config();
  c.clock = &manual;
  c.upload.origin = svc.origin();
  c.upload.ca_file = svc.ca_file();
  c.upload.connect_timeout = 20s;  // every exchange gets its 503, however loaded the machine
  c.upload.request_timeout = 30s;
  c.timing.retry_delay_min = 100ms;
  c.timing.retry_delay_max = 400ms;
  ASSERT_TRUE(start(c));
  ASSERT_TRUE(svc.wait_for_requests(1, kPatience));
  const std::chrono::milliseconds delays[] = {100ms, 200ms, 400ms, 400ms, 400ms};
  for (size_t i = 0; i < std::size(delays); ++i) {
    round_trip();  // the outcome of the last attempt has set the back-off
    manual.advance(delays[i] - 1ms);
    settle();
    EXPECT_EQ(svc.request_count(), i + 1) << "attempt " << i + 2 << " came before its back-off of " << delays[i].count() << " ms";
    manual.advance(1ms);
    ASSERT_TRUE(svc.wait_for_requests(i + 2, kPatience)) << "attempt " << i + 2 << " after " << delays[i].count() << " ms";
  }
}

TEST_F(Loop, HeartbeatsComeAtTheirInterval) {
  TelemetryConfig c = config();
  c.clock = &manual;
  c.timing.heartbeat_interval = 1000ms;
  ASSERT_TRUE(start(c));
  settle();
  manual.advance(999ms);
  settle();
  EXPECT_EQ(count_of(EventName::kSessionHeartbeat), 0u);
  manual.advance(1ms);
  EXPECT_TRUE(eventually([&] { return count_of(EventName::kSessionHeartbeat) == 1; }));
  round_trip();  // the pass that made it has also taken its time
  manual.advance(999ms);
  settle();
  EXPECT_EQ(count_of(EventName::kSessionHeartbeat), 1u) << "the interval counts from the last heartbeat";
  manual.advance(1ms);
  EXPECT_TRUE(eventually([&] { return count_of(EventName::kSessionHeartbeat) == 2; }));
}

TEST_F(Loop, RaisedDiscardLimitEndsTheSessionCleanAndStartsANewOne) {
  ASSERT_TRUE(start(config()));
  auto first = list_session_dirs(base.path());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(write_prefs(base.path(), true, static_cast<uint64_t>(clock.wall_ms())).ok());
  ASSERT_TRUE(eventually([&] { return list_session_dirs(base.path()).size() == 2; }));
  EXPECT_TRUE(read_session_snapshot(first[0]).value()->clean);
  for (const auto& e : queue_of(first[0])) EXPECT_NE(e.event, EventName::kSessionEnd);
}

// Reports still waiting when the process quits are kept in memory, not
// written one by one; they reach the queue file together with the end.
TEST_F(Loop, ReportsWaitingAtTheQuitReachTheQueueWithTheSessionEnd) {
  ASSERT_TRUE(start(config()));
  const fs::path dir = list_session_dirs(base.path()).at(0);
  state.handle->shutdown_requested->store(true);
  for (int i = 0; i < 50; ++i) post_command(*state.handle, RecordCmd{"undo", std::nullopt, std::nullopt, std::nullopt});
  post_command(*state.handle, ReportErrorCmd{"js_error"});
  auto acked = post_and_wait<Ack>(
      *state.handle, [](ReplySender<Ack> tx) { return WorkerCommand(ShutdownCmd{false, std::move(tx)}); }, kPatience);
  ASSERT_TRUE(acked.ok()) << acked.error();
  const std::vector<Event> q = queue_of(dir);
  size_t features = 0, errors = 0;
  for (const auto& e : q) {
    features += e.event == EventName::kFeature;
    errors += e.event == EventName::kError;
  }
  EXPECT_EQ(features, 50u);
  EXPECT_EQ(errors, 1u);
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back().exit_reason, ExitReason::kUserQuit);
}

TEST_F(Loop, ClosedChannelRecordsAnUnknownEnd) {
  ASSERT_TRUE(start(config()));
  const fs::path dir = list_session_dirs(base.path()).at(0);
  // The last handle, and with it the last sender, goes: the channel closes.
  state.handle.reset();
  ASSERT_TRUE(eventually([&] {
    auto q = queue_of(dir);
    auto snap = read_session_snapshot(dir);
    return !q.empty() && q.back().event == EventName::kSessionEnd && snap && *snap && (*snap)->clean;
  }));
  EXPECT_EQ(queue_of(dir).back().exit_reason, ExitReason::kUnknown);
}

}  // namespace
}  // namespace brindle::telemetry
