#pragma once
// The way into the telemetry worker: its managed state, the shared handle, the
// command set, the bounded command channel and the single-use reply channels.
//
// Invariants:
//  - Posting never blocks: a full or closed channel drops the command at once,
//    reply sender included, which closes that reply channel. The one
//    exception is the exit step's Shutdown, which waits a bounded time for
//    room (send_until).
//  - The command channel closes for the receiver only when the last sender is
//    released; it closes for senders when the receiver is released.
//  - TelemetryState's lock is held only while the handle is copied, except by
//    the exit step, which keeps it through its post and its bounded waits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/result.h"
#include "telemetry/telemetry_dir.h"
#include "telemetry/telemetry_texts.h"

namespace brindle::telemetry {

inline constexpr size_t kCommandQueueCapacity = 128;
inline constexpr std::chrono::milliseconds kAckTimeout{1000};


namespace detail {
template <class T>
struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
};
}  // namespace detail

// The sending end of a single-use reply channel. Dropping it without a value
// closes the channel, which wakes the waiter.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      close();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Puts the one value; later calls do nothing.
  void send(T value) {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mu);
      slot_->value.emplace(std::move(value));
      slot_->sender_gone = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
  }

 private:
  void close() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mu);
      slot_->sender_gone = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
  }
  std::shared_ptr<detail::ReplySlot<T>> slot_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  // The value, or nothing when the deadline passed or the sender was dropped
  // without one.
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(slot_->mu);
    slot_->cv.wait_until(lock, deadline, [&] { return slot_->sender_gone; });
    if (!slot_->value) return std::nullopt;
    std::optional<T> out = std::move(slot_->value);
    slot_->value.reset();
    return out;
  }

 private:
  std::shared_ptr<detail::ReplySlot<T>> slot_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot<T>>();
  return {ReplySender<T>(slot), ReplyReceiver<T>(slot)};
}

// An acknowledgement without content.
struct Ack {};

struct VisibilityCmd {
  bool visible;
};
struct ForegroundCmd {
  bool foreground;
};
struct SetEnabledCmd {
  bool enabled;
  ReplySender<Result<bool>> reply;
};
struct SetUpdateIntentCmd {
  bool value;
  ReplySender<Status> reply;
};
struct RecordCmd {
  std::string feature;
  std::optional<std::string> outcome;
  std::optional<uint64_t> duration_ms;
  std::optional<uint32_t> count;
};
struct ReportErrorCmd {
  std::string error_code;
};
struct ShutdownCmd {
  bool update;
  ReplySender<Ack> reply;
};

// The seven commands, in declaration order.
using WorkerCommand = std::variant<VisibilityCmd, ForegroundCmd, SetEnabledCmd, SetUpdateIntentCmd,
                                   RecordCmd, ReportErrorCmd, ShutdownCmd>;

enum class PostOutcome { kAccepted, kFull, kClosed };
enum class RecvOutcome { kReceived, kTimeout, kClosed };

class CommandChannel;

// A sending end of the bounded command channel; copies share the channel and
// count as senders until released.
class CommandSender {
 public:
  CommandSender(const CommandSender& o);
  CommandSender& operator=(const CommandSender& o);
  CommandSender(CommandSender&& o) noexcept;
  CommandSender& operator=(CommandSender&& o) noexcept;
  ~CommandSender();

  // Never blocks. A command that is not accepted is destroyed before return.
  PostOutcome try_send(WorkerCommand cmd) const;
  // Like try_send, but a full channel is waited on until it has room again
  // or `deadline` passes (kFull then). Only the exit step may block so.
  PostOutcome send_until(WorkerCommand cmd, std::chrono::steady_clock::time_point deadline) const;

 private:
  friend std::pair<CommandSender, class CommandReceiver> make_command_channel(size_t);
  explicit CommandSender(std::shared_ptr<CommandChannel> ch);
  void release();
  std::shared_ptr<CommandChannel> ch_;
};

// The one receiving end, owned by the worker thread.
class CommandReceiver {
 public:
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) = delete;
  ~CommandReceiver();

  // First in, first out. kClosed once every sender is gone and nothing waits.
  RecvOutcome recv_until(std::chrono::steady_clock::time_point deadline,
                         std::optional<WorkerCommand>& out);

 private:
  friend std::pair<CommandSender, CommandReceiver> make_command_channel(size_t);
  explicit CommandReceiver(std::shared_ptr<CommandChannel> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<CommandChannel> ch_;
};

std::pair<CommandSender, CommandReceiver> make_command_channel(size_t capacity = kCommandQueueCapacity);

// Shared and never changed after creation.
struct TelemetryHandle {
  TelemetryDir base_dir;
  std::filesystem::path marker_path;
  std::shared_ptr<std::atomic<bool>> enabled;
  CommandSender sender;
  // Raised by the exit step before it posts Shutdown. The worker checks it
  // between sweep folders and upload batches and stops waiting for a transfer
  // under way (a hung name lookup included), so that the Shutdown is
  // acknowledged within the exit step's wait.
  std::shared_ptr<std::atomic<bool>> shutdown_requested = std::make_shared<std::atomic<bool>>(false);
};

// Empty until telemetry start-up has succeeded; then it holds the one handle
// for the rest of the run.
struct TelemetryState {
  std::mutex mu;
  std::shared_ptr<const TelemetryHandle> handle;
};

// A copy of the handle, or null while telemetry has not started.
std::shared_ptr<const TelemetryHandle> clone_telemetry_handle(TelemetryState& state);

// The handle, or kTelemetryNotReady.
Result<std::shared_ptr<const TelemetryHandle>> get_telemetry_handle(TelemetryState& state);

// Posts a fire-and-forget command; a refused one is dropped silently.
void post_command(const TelemetryHandle& handle, WorkerCommand cmd);

// Posts a command that carries a reply sender and waits at most `timeout` for
// its one reply. `make` builds the command around the reply sender.
// Errors: kTelemetryWorkerUnavailable when the post is refused (nothing is
// awaited), kTelemetryAckTimeout when no value arrives in time.
template <class R, class Make>
Result<R> post_and_wait(const TelemetryHandle& handle, Make&& make,
                        std::chrono::milliseconds timeout = kAckTimeout) {
  auto [tx, rx] = make_reply_channel<R>();
  if (handle.sender.try_send(make(std::move(tx))) != PostOutcome::kAccepted)
    return err(brindle::ErrorCode::kChannelClosed, kTelemetryWorkerUnavailable);
  auto value = rx.recv_until(std::chrono::steady_clock::now() + timeout);
  if (!value) return err(brindle::ErrorCode::kTimedOut, kTelemetryAckTimeout);
  return std::move(*value);
}

// Reports the main window's visibility, if telemetry runs.
void send_visibility_change(TelemetryState& state, bool visible);
// Reports the main window's focus, if telemetry runs.
void send_foreground_change(TelemetryState& state, bool foreground);

// The exit step: when a handle is present, raises its shutdown-requested flag,
// posts Shutdown carrying `installing` (the installing hold, read by the
// caller) and waits at most `ack_timeout` for the acknowledgement, holding the
// state's lock throughout. A full channel is waited on for at most
// `ack_timeout` before the post, so the step ends within two `ack_timeout`s.
// Every failure is silent: a channel still full after that, a closed one, or
// no acknowledgement.
void run_exit_step(TelemetryState& state, bool installing, std::chrono::milliseconds ack_timeout = kAckTimeout);

}  // namespace brindle::telemetry
