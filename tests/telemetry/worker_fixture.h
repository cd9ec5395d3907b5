#pragma once
// What the tests of a running telemetry worker share: the events the test
// service received, and a fixture that starts the worker on a folder of its
// own. The worker thread is detached and reads the fixture's clock until it
// ends, so the tear-down returns only once it has ended, also when the test
// dropped the handle itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "common/json.h"
#include "support/https_service/https_service.h"
#include "support/temp_folder.h"
#include "telemetry/startup.h"
#include "test_clock.h"
#include "waiting.h"

namespace brindle::telemetry::testing {

// The events of every upload the service received, in the order received.
inline std::vector<Json> events_sent(const brindle::testing::HttpsService& svc) {
  std::vector<Json> out;
  for (const auto& r : svc.requests()) {
    const Json doc = Json::parse(r.body);
    for (const auto& e : doc["events"]) out.push_back(e);
  }
  return out;
}

class WorkerFixture : public ::testing::Test {
 protected:
  // A worker the test left running goes through the exit step first.
  void TearDown() override {
    if (std::shared_ptr<const TelemetryHandle> handle = state.handle) {
      if (!handle->shutdown_requested->load()) run_exit_step(state, false, kPatience);
      EXPECT_TRUE(eventually([&] { return handle->sender.try_send(VisibilityCmd{true}) == PostOutcome::kClosed; }))
          << "the worker still runs";
      state.handle.reset();
    }
    // The worker's context shares `enabled` with the handle and goes when
    // the worker has done its last step; releasing the last reference after
    // it orders that step before the fixture's end.
    EXPECT_TRUE(eventually([&] { return worker_context_.expired(); })) << "the worker still runs";
    worker_context_.reset();
  }

  TelemetryConfig config(std::chrono::milliseconds command_wait) {
    TelemetryConfig c;
    c.base_dir = base.path();
    c.version = "1.0.6";
    c.clock = &clock;
    c.timing.command_wait = command_wait;
    return c;
  }

  // Starts the worker; its handle is also in `state`. Null after a failure.
  std::shared_ptr<const TelemetryHandle> start(const TelemetryConfig& c) {
    auto h = init_telemetry(c);
    EXPECT_TRUE(h.ok()) << h.error();
    if (!h) return nullptr;
    state.handle = *h;
    worker_context_ = state.handle->enabled;
    return *h;
  }

  brindle::testing::TempFolder base;
  ShiftedClock clock;
  TelemetryState state;

 private:
  std::weak_ptr<std::atomic<bool>> worker_context_;
};

}  // namespace brindle::telemetry::testing
