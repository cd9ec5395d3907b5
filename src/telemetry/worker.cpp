/*
 * Runs the telemetry thread as a loop of three steps: bring the session in line with the
 * preferences file, take waiting commands, then do the periodic work of heartbeat, snapshot,
 * upload and sweep. Commands reach the free handlers, which work on the same WorkerState as the
 * Worker class. That state is used without a lock and so belongs to this one thread, while the
 * on/off and shutdown flags are shared atomics. Events enter the queue first, and uploads take
 * their batches from it.
 */
#include "telemetry/worker.h"

#include <algorithm>

#include "telemetry/file_store.h"
#include "telemetry/panic_marker.h"
#include "telemetry/sweep.h"

namespace brindle::telemetry {

namespace {

// Adds the running interval to its accumulator and restarts it at now.
void add_interval(uint64_t& acc, std::optional<MonoTime>& since, MonoTime now) {
  if (!since) return;
  acc = std::min(acc + elapsed_ms(*since, now), kDurationCapMs);
  // Moving the start forward keeps time from being counted twice: an interval begun at 1000 ms and
  // closed at 1400 and again at 1500 adds 400, then 100.
  since = now;
}

// A deferred event waits in memory for the next write of the queue (the
// "session_end" of Shutdown at the latest), which applies the byte limit; the
// count limit is kept here already.
void queue_event(WorkerState& w, Event e, QueueWrite write) {
  if (write == QueueWrite::kNow) {
    (void)enqueue_event(w, std::move(e));
    return;
  }
  w.queue.push_back(std::move(e));
  // Over the limit, the oldest events at the front go and the newest stay.
  if (w.queue.size() > kQueueMaxEvents) w.queue.erase(w.queue.begin(), w.queue.end() - kQueueMaxEvents);
  w.queue_on_disk = false;
}

// Both intervals are closed at one clock reading. A running one keeps running from there, so a
// caller that wants it stopped must reset its start afterwards.
void close_intervals(WorkerState& w) {
  const MonoTime now = w.clock->monotonic();
  add_interval(w.visible_ms, w.visible_since, now);
  add_interval(w.foreground_ms, w.foreground_since, now);
}

class Worker {
 public:
  // w_ refers into c_, so c_ must be declared first, and a Worker must stay where it was built: a
  // moved one would still refer to the old object's state.
  explicit Worker(WorkerContext ctx) : c_(std::move(ctx)), w_(c_.state) {}

  void run() {
    client_ = UploadClient::create(c_.upload);
    const MonoTime start = now();
    last_heartbeat_at_ = start;
    // The first sweep is due at once, whereas the first heartbeat waits a full interval.
    next_sweep_at_ = start;
    retry_delay_ = c_.timing.retry_delay_min;
    sweep_interval_ = c_.timing.sweep_interval_min;
    for (;;) {
      sync_with_prefs();
      if (!receive_commands()) return;
      after_commands();
    }
  }

 private:
  MonoTime now() const { return w_.clock->monotonic(); }
  // Without a flag object the worker never counts as quitting.
  bool quitting() const { return c_.shutdown_requested && c_.shutdown_requested->load(); }
  // Once the process quits, up to a full channel of page reports can stand
  // before Shutdown. Written one by one, each with its flush to disk, they
  // could outlast the exit step's wait for the acknowledgement, and the
  // session would not end in order at all; so they are written together.
  QueueWrite report_write() const { return quitting() ? QueueWrite::kDeferred : QueueWrite::kNow; }

  void sync_with_prefs() {
    std::atomic<bool>& flag = *c_.enabled;
    auto read = read_prefs(w_.base_dir);
    // A missing or unreadable file lowers only the shared flag. The session and its queue stay as
    // they are, so a later pass that reads an enabled file with an unchanged limit simply raises
    // the flag again.
    if (!read || !*read) {
      flag.exchange(false);
      return;
    }
    const Prefs p = **read;
    const uint64_t previous = w_.discard_before_ms;
    // The limit only rises, so an older value in the file cannot bring discarded time back.
    w_.discard_before_ms = std::max(w_.discard_before_ms, p.discard_before_ms);
    // A new session starts when telemetry was off here or the file's limit has grown. With a
    // previous limit of 500, a file saying 800 restarts the session, and one saying 500 keeps it.
    if (p.enabled && (p.discard_before_ms > previous || !w_.enabled)) {
      if (w_.enabled) {
        // Another process raised the limit: this session ends clean, unreported.
        w_.snapshot.clean = true;
        if (!write_snapshot(w_)) {
          flag.exchange(false);
          return;
        }
      }
      w_.enabled = true;
      if (!start_session(w_)) {
        flag.exchange(false);
        return;
      }
      flag.exchange(true);
      (void)prune_queue(w_, p.discard_before_ms);
    } else if (p.enabled) {
      flag.exchange(true);
      (void)prune_queue(w_, p.discard_before_ms);
    } else if (w_.enabled) {
      w_.enabled = false;
      w_.queue.clear();
      // The snapshot is marked clean only once the emptied queue has been written.
      if (write_queue(w_)) {
        w_.snapshot.clean = true;
        (void)write_snapshot(w_);
      }
      flag.exchange(false);
    } else {
      flag.exchange(false);
    }
  }

  // False when the worker is to end.
  bool receive_commands() {
    const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(c_.timing.command_wait);
    std::optional<WorkerCommand> cmd;
    // This first receive may wait up to command_wait and so paces the whole loop. The later ones
    // use the current time as their deadline and only collect what is already there.
    RecvOutcome got = c_.receiver.recv_until(std::chrono::steady_clock::now() + wait, cmd);
    // handled counts the commands finished before the current one, so with a limit of 32 the pass
    // stops when it is 31.
    for (size_t handled = 0;; ++handled) {
      if (got == RecvOutcome::kClosed) {
        end_by_disconnection();
        return false;
      }
      if (got == RecvOutcome::kTimeout) return true;
      if (!handle(std::move(*cmd))) return false;
      cmd.reset();
      // While quitting, everything waiting is taken in this pass: Shutdown
      // stands behind it, and each further pass costs writes to disk.
      if (handled + 1 >= kCommandsPerPass && !quitting()) return true;
      got = c_.receiver.recv_until(std::chrono::steady_clock::now(), cmd);
      if (got == RecvOutcome::kClosed) return true;  // noticed on the next pass's wait
    }
  }

  // False after Shutdown.
  bool handle(WorkerCommand cmd) {
    std::atomic<bool>& flag = *c_.enabled;
    if (auto* v = std::get_if<VisibilityCmd>(&cmd)) {
      handle_visibility(w_, v->visible);
    } else if (auto* f = std::get_if<ForegroundCmd>(&cmd)) {
      handle_foreground(w_, f->foreground);
    } else if (auto* e = std::get_if<SetEnabledCmd>(&cmd)) {
      Result<bool> r = handle_set_enabled(w_, flag, e->enabled);
      // Tells whether the change succeeded, not whether telemetry is on; it is read before r is
      // moved into the reply.
      const bool value = r.ok();
      e->reply.send(std::move(r));
      next_sweep_at_ = now() + sweep_interval_;
      // Other sessions are purged after a successful switch to off, also when it was off already.
      // The reply has gone out by then, so the caller does not wait for the purge.
      if (value && !w_.enabled) purge_other_sessions(w_.base_dir, w_.session_dir);
    } else if (auto* u = std::get_if<SetUpdateIntentCmd>(&cmd)) {
      u->reply.send(handle_set_update_intent(w_, u->value));
    } else if (auto* rec = std::get_if<RecordCmd>(&cmd)) {
      handle_record(w_, flag, *rec, report_write());
    } else if (auto* rep = std::get_if<ReportErrorCmd>(&cmd)) {
      handle_report_error(w_, flag, *rep, report_write());
    } else if (auto* s = std::get_if<ShutdownCmd>(&cmd)) {
      shutdown(s->update, s->reply);
      return false;
    }
    return true;
  }

  void after_commands() {
    // Either flag being down stops heartbeats, snapshots and uploads, but earlier sessions may
    // still be swept.
    if (!c_.enabled->load() || !w_.enabled) {
      maybe_sweep();
      return;
    }
    if (now() - last_heartbeat_at_ >= c_.timing.heartbeat_interval) {
      (void)enqueue_event(w_, new_event(w_, EventName::kSessionHeartbeat));
      last_heartbeat_at_ = now();
    }
    (void)write_snapshot(w_);
    if (!client_) return;
    if (!quitting() && !(retry_at_ && now() < *retry_at_)) {
      const UploadOutcome outcome =
          flush_batch(take_upload_batch(w_.queue), *client_, w_, c_.shutdown_requested.get());
      if (outcome == UploadOutcome::kRetry) {
        retry_at_ = now() + retry_delay_;
        // Each failure doubles the next wait up to the maximum: with limits of 1 s and 5 s the
        // waits are 1, 2, 4, 5 and 5 s. Any other outcome returns to the minimum.
        retry_delay_ = std::min(retry_delay_ * 2, c_.timing.retry_delay_max);
      } else {
        retry_delay_ = c_.timing.retry_delay_min;
        retry_at_.reset();
      }
    }
    maybe_sweep();
  }

  void maybe_sweep() {
    if (!client_ || quitting() || now() < next_sweep_at_) return;
    SweepContext ctx{w_.base_dir, w_.session_dir, *client_, *c_.enabled, c_.shutdown_requested.get(),
                     *w_.clock, c_.timing.session_retention_ms};
    sweep_previous_sessions(ctx, sweep_offset_);
    // Counted from the end of the sweep, so a slow one does not shorten the pause. The pause then
    // doubles up to retry_delay_max: starting from 10 s, it is 10, 20, 40 s.
    next_sweep_at_ = now() + sweep_interval_;
    sweep_interval_ = std::min(sweep_interval_ * 2, c_.timing.retry_delay_max);
  }

  // The order matters: the final event is queued and the clean snapshot attempted before the
  // acknowledgement, because the process may end right after it. Only the upload comes later.
  void shutdown(bool update, ReplySender<Ack>& reply) {
    if (w_.enabled) {
      Event e = new_event(w_, EventName::kSessionEnd);
      e.exit_reason = update ? ExitReason::kUpdate : ExitReason::kUserQuit;
      (void)enqueue_event(w_, std::move(e));
      w_.snapshot.clean = true;
      (void)write_snapshot(w_);
    }
    // Sent even when telemetry is off, so that the waiting side gets its answer.
    reply.send(Ack{});
    // Best effort: the process may end during this attempt, and it is not
    // aborted by the shutdown request that led here.
    if (client_ && w_.enabled) (void)flush_batch(take_upload_batch(w_.queue), *client_, w_, nullptr);
  }

  // The channel closed without a Shutdown command, so the exit reason is unknown and there is
  // nobody to acknowledge.
  void end_by_disconnection() {
    if (!w_.enabled) return;
    Event e = new_event(w_, EventName::kSessionEnd);
    e.exit_reason = ExitReason::kUnknown;
    (void)enqueue_event(w_, std::move(e));
    w_.snapshot.clean = true;
    (void)write_snapshot(w_);
  }

  WorkerContext c_;
  WorkerState& w_;
  std::unique_ptr<UploadClient> client_;
  MonoTime last_heartbeat_at_{};
  std::chrono::milliseconds retry_delay_{};
  std::optional<MonoTime> retry_at_;
  MonoTime next_sweep_at_{};
  std::chrono::milliseconds sweep_interval_{};
  uint64_t sweep_offset_ = 0;
};

}  // namespace

void telemetry_worker_main(WorkerContext ctx) {
  // A crash of this thread, a stack overflow included, should leave a marker.
  install_crash_signal_stack();
  Worker(std::move(ctx)).run();
}

void handle_visibility(WorkerState& w, bool visible) {
  if (visible == w.visible) return;
  // Must come before the starts are reset below, or the time since the last closing would be lost.
  close_intervals(w);
  const MonoTime now = w.clock->monotonic();
  // Every change of visibility clears the foreground state, so a window shown again counts as
  // foreground only after a new foreground command.
  w.foreground = false;
  w.foreground_since.reset();
  w.visible = visible;
  if (visible) {
    w.visible_since = now;
  } else {
    w.visible_since.reset();
  }
  if (w.enabled) {
    if (!enqueue_event(w, new_event(w, visible ? EventName::kWindowShown : EventName::kWindowHidden))) return;
  }
  (void)write_snapshot(w);
}

void handle_foreground(WorkerState& w, bool foreground) {
  // A hidden window cannot be in the foreground; the report is dropped, not remembered for when
  // the window is shown.
  if (!w.visible) {
    w.foreground = false;
    w.foreground_since.reset();
    return;
  }
  if (foreground == w.foreground) return;
  close_intervals(w);
  w.foreground = foreground;
  if (foreground) {
    w.foreground_since = w.clock->monotonic();
  } else {
    w.foreground_since.reset();
  }
  (void)write_snapshot(w);
}

Result<bool> handle_set_enabled(WorkerState& w, std::atomic<bool>& shared_enabled, bool enabled) {
  if (enabled == w.enabled) return enabled;
  if (enabled) {
    w.enabled = true;
    // Takes over a higher limit from the file first, so that the write below does not lower it.
    if (auto p = read_prefs(w.base_dir); p && *p)
      w.discard_before_ms = std::max(w.discard_before_ms, (*p)->discard_before_ms);
    Status st = write_prefs(w.base_dir, true, w.discard_before_ms);
    if (st) st = start_session(w);
    if (!st) {
      shared_enabled.exchange(false);
      return std::move(st).take_error();
    }
    // Success leaves the shared flag alone; sync_with_prefs raises it on the next pass from the
    // preferences written here.
    return true;
  }
  w.enabled = false;
  auto wall = now_unix_ms(*w.clock);
  if (!wall) return std::move(wall).take_error();
  if (auto p = read_prefs(w.base_dir); p && *p)
    w.discard_before_ms = std::max(w.discard_before_ms, (*p)->discard_before_ms);
  // The limit becomes at least the present time but never falls: from 500, a clock at 900 gives
  // 900, while one set back to 300 leaves 500.
  w.discard_before_ms = std::max(w.discard_before_ms, *wall);
  // The choice is stored before the queue is emptied, so a failure in a later step still leaves
  // telemetry recorded as off.
  if (Status st = write_prefs(w.base_dir, false, w.discard_before_ms); !st) return std::move(st).take_error();
  w.queue.clear();
  if (Status st = write_queue(w); !st) return std::move(st).take_error();
  w.snapshot.clean = true;
  if (Status st = write_snapshot(w); !st) return std::move(st).take_error();
  return false;
}

Status handle_set_update_intent(WorkerState& w, bool value) {
  w.snapshot.update_intent = value;
  return write_snapshot(w);
}

void handle_record(WorkerState& w, const std::atomic<bool>& shared_enabled, const RecordCmd& cmd, QueueWrite write) {
  if (!shared_enabled.load() || !w.enabled) return;
  const auto feature = parse_feature_name(cmd.feature);
  if (!feature) return;
  std::optional<Outcome> outcome;
  if (cmd.outcome) {
    outcome = parse_outcome(*cmd.outcome);
    // An unknown outcome drops the whole event instead of recording it without one.
    if (!outcome) return;
  }
  if (cmd.duration_ms && *cmd.duration_ms > kDurationCapMs) return;
  // Too large a value also drops the event and is not clamped: a count of 100,000 passes, 100,001
  // does not.
  if (cmd.count && *cmd.count > kCountMax) return;
  Event e = new_event(w, EventName::kFeature);
  e.feature = feature;
  e.outcome = outcome;
  e.duration_ms = cmd.duration_ms;
  e.count = cmd.count;
  queue_event(w, std::move(e), write);
}

void handle_report_error(WorkerState& w, const std::atomic<bool>& shared_enabled, const ReportErrorCmd& cmd,
                         QueueWrite write) {
  if (!shared_enabled.load() || !w.enabled) return;
  const auto code = parse_error_code(cmd.error_code);
  if (!code) return;
  Event e = new_event(w, EventName::kError);
  e.error_code = code;
  queue_event(w, std::move(e), write);
}

}  // namespace brindle::telemetry
