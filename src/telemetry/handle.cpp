#include "telemetry/handle.h"

namespace brindle::telemetry {

class CommandChannel {
 public:
  explicit CommandChannel(size_t capacity) : capacity_(capacity) {}

  PostOutcome push(WorkerCommand&& cmd) {
    std::unique_lock lock(mu_);
    return push_locked(std::move(cmd), lock);
  }

  PostOutcome push_until(WorkerCommand&& cmd, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    room_cv_.wait_until(lock, deadline, [&] { return !receiver_alive_ || queue_.size() < capacity_; });
    return push_locked(std::move(cmd), lock);
  }

  RecvOutcome pop(std::chrono::steady_clock::time_point deadline, std::optional<WorkerCommand>& out) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || senders_ == 0; }))
        return RecvOutcome::kTimeout;
      if (queue_.empty()) return RecvOutcome::kClosed;
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    room_cv_.notify_one();
    return RecvOutcome::kReceived;
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mu_);
      --senders_;
    }
    cv_.notify_all();
  }
  void drop_receiver() {
    std::deque<WorkerCommand> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_alive_ = false;
      dropped.swap(queue_);
    }
    room_cv_.notify_all();
    // Waiting commands die here, outside the lock, closing their reply channels.
  }

 private:
  PostOutcome push_locked(WorkerCommand&& cmd, std::unique_lock<std::mutex>& lock) {
    if (!receiver_alive_) return PostOutcome::kClosed;
    if (queue_.size() >= capacity_) return PostOutcome::kFull;
    queue_.push_back(std::move(cmd));
    lock.unlock();
    cv_.notify_one();
    return PostOutcome::kAccepted;
  }

  std::mutex mu_;
  std::condition_variable cv_;       // the receiver waits for a command or the last sender's end
  std::condition_variable room_cv_;  // a sender in send_until waits for room or the receiver's end
  std::deque<WorkerCommand> queue_;
  size_t capacity_;
  size_t senders_ = 0;
  bool receiver_alive_ = true;
};

CommandSender::CommandSender(std::shared_ptr<CommandChannel> ch) : ch_(std::move(ch)) {
  if (ch_) ch_->add_sender();
}
CommandSender::CommandSender(const CommandSender& o) : CommandSender(o.ch_) {}
CommandSender& CommandSender::operator=(const CommandSender& o) {
  if (this != &o) {
    release();
    ch_ = o.ch_;
    if (ch_) ch_->add_sender();
  }
  return *this;
}
CommandSender::CommandSender(CommandSender&& o) noexcept : ch_(std::move(o.ch_)) {}
CommandSender& CommandSender::operator=(CommandSender&& o) noexcept {
  if (this != &o) {
    release();
    ch_ = std::move(o.ch_);
  }
  return *this;
}
CommandSender::~CommandSender() { release(); }

void CommandSender::release() {
  if (ch_) {
    ch_->drop_sender();
    ch_.reset();
  }
}

PostOutcome CommandSender::try_send(WorkerCommand cmd) const {
  if (!ch_) return PostOutcome::kClosed;
  return ch_->push(std::move(cmd));
}

PostOutcome CommandSender::send_until(WorkerCommand cmd, std::chrono::steady_clock::time_point deadline) const {
  if (!ch_) return PostOutcome::kClosed;
  return ch_->push_until(std::move(cmd), deadline);
}

CommandReceiver::~CommandReceiver() {
  if (ch_) ch_->drop_receiver();
}

RecvOutcome CommandReceiver::recv_until(std::chrono::steady_clock::time_point deadline,
                                        std::optional<WorkerCommand>& out) {
  return ch_->pop(deadline, out);
}

std::pair<CommandSender, CommandReceiver> make_command_channel(size_t capacity) {
  auto ch = std::make_shared<CommandChannel>(capacity);
  return {CommandSender(ch), CommandReceiver(ch)};
}

std::shared_ptr<const TelemetryHandle> clone_telemetry_handle(TelemetryState& state) {
  std::lock_guard lock(state.mu);
  return state.handle;
}

Result<std::shared_ptr<const TelemetryHandle>> get_telemetry_handle(TelemetryState& state) {
  auto handle = clone_telemetry_handle(state);
  if (!handle) return err(brindle::ErrorCode::kNotFound, kTelemetryNotReady);
  return handle;
}

void post_command(const TelemetryHandle& handle, WorkerCommand cmd) {
  (void)handle.sender.try_send(std::move(cmd));
}

void send_visibility_change(TelemetryState& state, bool visible) {
  if (auto handle = clone_telemetry_handle(state)) post_command(*handle, VisibilityCmd{visible});
}

void send_foreground_change(TelemetryState& state, bool foreground) {
  if (auto handle = clone_telemetry_handle(state)) post_command(*handle, ForegroundCmd{foreground});
}

void run_exit_step(TelemetryState& state, bool installing, std::chrono::milliseconds ack_timeout) {
  // The lock stays held through both waits so that no telemetry command
  // slips in behind Shutdown.
  std::lock_guard lock(state.mu);
  if (!state.handle) return;
  const TelemetryHandle& handle = *state.handle;
  handle.shutdown_requested->store(true);
  auto [tx, rx] = make_reply_channel<Ack>();
  // A burst of page reports just before the quit can leave the channel full.
  // Refusing Shutdown then would leave the session unclean, lose its end, and
  // make the next run report this orderly quit as a crash; the worker frees
  // room as it drains, so wait for it.
  const auto room_deadline = std::chrono::steady_clock::now() + ack_timeout;
  if (handle.sender.send_until(ShutdownCmd{installing, std::move(tx)}, room_deadline) != PostOutcome::kAccepted) return;
  (void)rx.recv_until(std::chrono::steady_clock::now() + ack_timeout);
}

}  // namespace brindle::telemetry
