// The handle, its channels and the exit step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "telemetry/handle.h"
#include "update_support/task_guard.h"

namespace brindle::telemetry {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<TelemetryHandle> make_handle(CommandSender sender) {
  return std::make_shared<TelemetryHandle>(
      TelemetryHandle{{}, {}, std::make_shared<std::atomic<bool>>(true), std::move(sender)});
}

TEST(TelemetryChannel, KeepsOrderAndDropsWhenFull) {
  auto [tx, rx] = make_command_channel(3);
  EXPECT_EQ(tx.try_send(RecordCmd{"a", {}, {}, {}}), PostOutcome::kAccepted);
  EXPECT_EQ(tx.try_send(VisibilityCmd{true}), PostOutcome::kAccepted);
  EXPECT_EQ(tx.try_send(ForegroundCmd{false}), PostOutcome::kAccepted);
  EXPECT_EQ(tx.try_send(RecordCmd{"dropped", {}, {}, {}}), PostOutcome::kFull);

  std::optional<WorkerCommand> got;
  ASSERT_EQ(rx.recv_until(Clock::now() + 10ms, got), RecvOutcome::kReceived);
  EXPECT_EQ(std::get<RecordCmd>(*got).feature, "a");
  ASSERT_EQ(rx.recv_until(Clock::now() + 10ms, got), RecvOutcome::kReceived);
  EXPECT_TRUE(std::get<VisibilityCmd>(*got).visible);
  ASSERT_EQ(rx.recv_until(Clock::now() + 10ms, got), RecvOutcome::kReceived);
  EXPECT_FALSE(std::get<ForegroundCmd>(*got).foreground);
  EXPECT_EQ(rx.recv_until(Clock::now() + 10ms, got), RecvOutcome::kTimeout);
}

TEST(TelemetryChannel, ClosesBothWays) {
  auto [tx, rx] = make_command_channel();
  {
    CommandSender copy = tx;
    EXPECT_EQ(copy.try_send(VisibilityCmd{true}), PostOutcome::kAccepted);
  }
  tx = CommandSender(std::move(tx));  // still one live sender
  std::optional<WorkerCommand> got;
  EXPECT_EQ(rx.recv_until(Clock::now() + 10ms, got), RecvOutcome::kReceived);
  auto pair2 = make_command_channel();
  { auto sink = std::move(pair2.second); }
  EXPECT_EQ(pair2.first.try_send(VisibilityCmd{true}), PostOutcome::kClosed);
}

TEST(TelemetryPostAndWait, FullChannelFailsAtOnceWithoutWaiting) {
  auto [tx, rx] = make_command_channel(kCommandQueueCapacity);
  auto handle = make_handle(tx);
  for (size_t i = 0; i < kCommandQueueCapacity; ++i) post_command(*handle, RecordCmd{"x", {}, {}, {}});
  const auto start = Clock::now();
  auto r = post_and_wait<Result<bool>>(*handle, [](ReplySender<Result<bool>> reply) {
    return WorkerCommand(SetEnabledCmd{false, std::move(reply)});
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kTelemetryWorkerUnavailable);
  EXPECT_LT(Clock::now() - start, 200ms);
}

TEST(TelemetryPostAndWait, ReplyLateOrMissingIsAckTimeout) {
  auto [tx, rx] = make_command_channel();
  auto handle = make_handle(tx);
  std::atomic<bool> applied{false};
  std::thread worker([&rx = rx, &applied] {
    std::optional<WorkerCommand> got;
    // First command: answered too late, but still applied.
    if (rx.recv_until(Clock::now() + 2s, got) != RecvOutcome::kReceived) return;
    std::this_thread::sleep_for(300ms);
    applied = true;
    std::get<SetEnabledCmd>(*got).reply.send(true);
    got.reset();
    // Second command: dropped without a reply.
    if (rx.recv_until(Clock::now() + 2s, got) != RecvOutcome::kReceived) return;
    got.reset();
  });
  auto late = post_and_wait<Result<bool>>(
      *handle, [](ReplySender<Result<bool>> r) { return WorkerCommand(SetEnabledCmd{true, std::move(r)}); }, 100ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), kTelemetryAckTimeout);

  const auto start = Clock::now();
  auto dropped = post_and_wait<Status>(
      *handle, [](ReplySender<Status> r) { return WorkerCommand(SetUpdateIntentCmd{true, std::move(r)}); }, 5s);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error(), kTelemetryAckTimeout);
  EXPECT_LT(Clock::now() - start, 2s) << "a dropped reply channel ends the wait early";
  worker.join();
  EXPECT_TRUE(applied);
}

TEST(TelemetryPostAndWait, PassesTheWorkersAnswerOn) {
  auto [tx, rx] = make_command_channel();
  auto handle = make_handle(tx);
  std::thread worker([&rx = rx] {
    std::optional<WorkerCommand> got;
    if (rx.recv_until(Clock::now() + 2s, got) == RecvOutcome::kReceived)
      std::get<SetEnabledCmd>(*got).reply.send(err("telemetry: prefs write failed"));
  });
  auto r = post_and_wait<Result<bool>>(
      *handle, [](ReplySender<Result<bool>> r) { return WorkerCommand(SetEnabledCmd{true, std::move(r)}); });
  worker.join();
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), "telemetry: prefs write failed");
}

TEST(TelemetryState, EmptyStateReportsNothing) {
  TelemetryState state;
  EXPECT_EQ(clone_telemetry_handle(state), nullptr);
  auto h = get_telemetry_handle(state);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), kTelemetryNotReady);
  send_visibility_change(state, true);  // nothing to post to; must not fail
  const auto start = Clock::now();
  run_exit_step(state);
  EXPECT_LT(Clock::now() - start, 50ms);
}

TEST(ExitStep, PostsOneShutdownWithTheInstallingHold) {
  for (bool installing : {false, true}) {
    TaskBusyFlag busy;
    if (installing) {
      ASSERT_TRUE(update_set_installing(true, busy).ok());
    }
    TelemetryState state;
    auto [tx, rx] = make_command_channel();
    state.handle = make_handle(tx);
    std::optional<bool> seen;
    int shutdowns = 0;
    std::thread worker([&rx = rx, &seen, &shutdowns] {
      std::optional<WorkerCommand> got;
      while (rx.recv_until(Clock::now() + 300ms, got) == RecvOutcome::kReceived) {
        if (auto* s = std::get_if<ShutdownCmd>(&*got)) {
          ++shutdowns;
          seen = s->update;
          s->reply.send(Ack{});
        }
        got.reset();
      }
    });
    const auto start = Clock::now();
    run_exit_step(state, 2s);
    EXPECT_LT(Clock::now() - start, 1s) << "the reply ends the wait";
    worker.join();
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(seen, installing);
    EXPECT_TRUE(state.handle->shutdown_requested->load());
    if (installing) {
      ASSERT_TRUE(update_set_installing(false, busy).ok());
    }
  }
}

TEST(ExitStep, SilentWorkerCostsTheTimeoutAndFullChannelNothing) {
  TelemetryState state;
  auto [tx, rx] = make_command_channel(2);
  state.handle = make_handle(tx);
  auto start = Clock::now();
  run_exit_step(state, 200ms);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 1s);

  post_command(*state.handle, VisibilityCmd{true});  // channel now full (Shutdown + this)
  start = Clock::now();
  run_exit_step(state, 2s);
  EXPECT_LT(Clock::now() - start, 100ms);
}

}  // namespace
}  // namespace brindle::telemetry
