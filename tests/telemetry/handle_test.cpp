// The handle, its channels and the exit step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/handle.h"
#include "waiting.h"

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

// A wait that ends well before kPatience was ended by the event the test
// looks for, not by its bound.
using testing::kPatience;

TEST(TelemetryPostAndWait, FullChannelFailsAtOnceWithoutWaiting) {
  auto [tx, rx] = make_command_channel(kCommandQueueCapacity);
  auto handle = make_handle(tx);
  for (size_t i = 0; i < kCommandQueueCapacity; ++i) post_command(*handle, RecordCmd{"x", {}, {}, {}});
  // Nothing reads the channel: an answer at all, and this one, means nothing
  // was posted and nothing awaited.
  auto r = post_and_wait<Result<bool>>(
      *handle, [](ReplySender<Result<bool>> reply) { return WorkerCommand(SetEnabledCmd{false, std::move(reply)}); },
      kPatience);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kTelemetryWorkerUnavailable);
}

TEST(TelemetryPostAndWait, ReplyLateOrMissingIsAckTimeout) {
  auto [tx, rx] = make_command_channel();
  auto handle = make_handle(tx);
  std::atomic<bool> applied{false};
  std::mutex mu;
  std::condition_variable cv;
  bool waiter_gave_up = false;
  std::thread worker([&rx = rx, &applied, &mu, &cv, &waiter_gave_up] {
    std::optional<WorkerCommand> got;
    // First command: answered only once the waiter has given up, but applied.
    if (rx.recv_until(Clock::now() + kPatience, got) != RecvOutcome::kReceived) return;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return waiter_gave_up; });
    }
    applied = true;
    std::get<SetEnabledCmd>(*got).reply.send(true);
    got.reset();
    // Second command: dropped without a reply.
    if (rx.recv_until(Clock::now() + kPatience, got) != RecvOutcome::kReceived) return;
    got.reset();
  });
  auto late = post_and_wait<Result<bool>>(
      *handle, [](ReplySender<Result<bool>> r) { return WorkerCommand(SetEnabledCmd{true, std::move(r)}); }, 50ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), kTelemetryAckTimeout);
  {
    std::lock_guard lock(mu);
    waiter_gave_up = true;
  }
  cv.notify_all();

  const auto start = Clock::now();
  auto dropped = post_and_wait<Status>(
      *handle, [](ReplySender<Status> r) { return WorkerCommand(SetUpdateIntentCmd{true, std::move(r)}); },
      kPatience);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error(), kTelemetryAckTimeout);
  EXPECT_LT(Clock::now() - start, kPatience / 2) << "a dropped reply channel ends the wait early";
  worker.join();
  EXPECT_TRUE(applied);
}

TEST(TelemetryPostAndWait, PassesTheWorkersAnswerOn) {
  auto [tx, rx] = make_command_channel();
  auto handle = make_handle(tx);
  std::thread worker([&rx = rx] {
    std::optional<WorkerCommand> got;
    if (rx.recv_until(Clock::now() + kPatience, got) == RecvOutcome::kReceived)
      std::get<SetEnabledCmd>(*got).reply.send(err("telemetry: prefs write failed"));
  });
  auto r = post_and_wait<Result<bool>>(
      *handle, [](ReplySender<Result<bool>> r) { return WorkerCommand(SetEnabledCmd{true, std::move(r)}); },
      kPatience);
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
  run_exit_step(state, false, kPatience);
  EXPECT_LT(Clock::now() - start, kPatience / 2) << "no handle, nothing to wait for";
}

// A stand-in for the worker: takes commands in order until the channel
// closes, answering each Shutdown. It starts taking only once `go` is raised.
struct FakeWorker {
  std::vector<std::string> seen;  // "record:<feature>" or "shutdown:<update>"
  std::thread thread;

  FakeWorker(CommandReceiver& rx, const std::atomic<bool>& go) {
    thread = std::thread([this, &rx, &go] {
      while (!go.load()) std::this_thread::sleep_for(1ms);
      std::optional<WorkerCommand> got;
      while (rx.recv_until(Clock::now() + kPatience, got) == RecvOutcome::kReceived) {
        if (auto* r = std::get_if<RecordCmd>(&*got)) seen.push_back("record:" + r->feature);
        if (auto* s = std::get_if<ShutdownCmd>(&*got)) {
          seen.push_back(s->update ? "shutdown:true" : "shutdown:false");
          s->reply.send(Ack{});
        }
        got.reset();
      }
    });
  }
  void join() { thread.join(); }
};

TEST(ExitStep, PostsOneShutdownWithTheInstallingHold) {
  for (bool installing : {false, true}) {
    TelemetryState state;
    auto [tx, rx] = make_command_channel();
    state.handle = make_handle(std::move(tx));
    const std::atomic<bool> go{true};
    FakeWorker worker(rx, go);
    const auto start = Clock::now();
    run_exit_step(state, installing, kPatience);
    EXPECT_LT(Clock::now() - start, kPatience / 2) << "the reply ends the wait";
    EXPECT_TRUE(state.handle->shutdown_requested->load());
    state.handle.reset();  // the last sender: the worker sees the channel close
    worker.join();
    EXPECT_EQ(worker.seen, std::vector<std::string>{installing ? "shutdown:true" : "shutdown:false"});
  }
}

// A burst of reports right before the quit fills the channel. Shutdown waits
// for the room the worker makes and comes after every waiting command.
TEST(ExitStep, FullChannelWaitsForRoomThenShutsDownInOrder) {
  TelemetryState state;
  auto [tx, rx] = make_command_channel(kCommandQueueCapacity);
  state.handle = make_handle(std::move(tx));
  std::vector<std::string> expected;
  for (size_t i = 0; i < kCommandQueueCapacity; ++i) {
    ASSERT_EQ(state.handle->sender.try_send(RecordCmd{std::to_string(i), {}, {}, {}}), PostOutcome::kAccepted);
    expected.push_back("record:" + std::to_string(i));
  }
  expected.push_back("shutdown:false");
  // The worker is held until the exit step has begun (it raises the flag
  // before it posts), so the step meets a full channel.
  FakeWorker worker(rx, *state.handle->shutdown_requested);
  const auto start = Clock::now();
  run_exit_step(state, false, kPatience);
  EXPECT_LT(Clock::now() - start, kPatience / 2) << "the acknowledgement ends the wait";
  state.handle.reset();
  worker.join();
  EXPECT_EQ(worker.seen, expected);
}

TEST(ExitStep, SilentWorkerCostsTheTimeoutAndAChannelThatStaysFullTheSame) {
  TelemetryState state;
  auto [tx, rx] = make_command_channel(2);
  state.handle = make_handle(std::move(tx));
  auto start = Clock::now();
  run_exit_step(state, false, 100ms);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, kPatience / 2);

  post_command(*state.handle, VisibilityCmd{true});  // channel now full (Shutdown + this)
  start = Clock::now();
  run_exit_step(state, false, 100ms);
  EXPECT_GE(Clock::now() - start, 100ms) << "waited for room";
  std::optional<WorkerCommand> got;
  ASSERT_EQ(rx.recv_until(Clock::now(), got), RecvOutcome::kReceived);
  EXPECT_TRUE(std::holds_alternative<ShutdownCmd>(*got));
  ASSERT_EQ(rx.recv_until(Clock::now(), got), RecvOutcome::kReceived);
  EXPECT_TRUE(std::holds_alternative<VisibilityCmd>(*got));
  EXPECT_EQ(rx.recv_until(Clock::now(), got), RecvOutcome::kTimeout) << "no second Shutdown was posted";
}

}  // namespace
}  // namespace brindle::telemetry
