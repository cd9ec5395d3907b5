/*
 * Keeps the running session's state in a WorkerState and mirrors its queue and snapshot to files
 * in the session folder. An event is made by new_event, stamped with the current durations, and
 * stored by enqueue_event, which trims the queue before writing it. For an upload, a batch is
 * copied from the front of the queue, and its events leave the queue only when remove_sent_events
 * is given their ids. The functions take no lock, so one thread at a time may use a WorkerState.
 */
#include "telemetry/session.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "common/fill_text.h"
#include "common/os_error.h"
#include "common/uuid.h"
#include "telemetry/file_store.h"
#include "telemetry/telemetry_texts.h"

namespace brindle::telemetry {

// Timers, counters and queue are reset before the first event is made, because new_event reads
// them: otherwise the start event would carry the durations of the session before. The process
// identity in the snapshot is kept, as the process is the same.
Status start_session(WorkerState& w) {
  w.session_id = new_uuid_v4();
  w.session_dir = w.base_dir.make_child(kStatesFolderName).make_child(w.session_id);
  if (!w.session_dir.ok())
    return err(brindle::ErrorCode::kIo, fill_text(kCreateSessionDirFailed, os_error_text(w.session_dir.error())));
  const MonoTime now = w.clock->monotonic();
  w.session_start = now;
  if (w.visible) {
    w.visible_since = now;
    w.foreground_since = w.foreground ? std::optional<MonoTime>(now) : std::nullopt;
  } else {
    w.visible_since.reset();
    w.foreground_since.reset();
  }
  w.visible_ms = 0;
  w.foreground_ms = 0;
  w.queue.clear();
  w.queue_on_disk = false;  // the new folder has no queue file yet
  auto wall = now_unix_ms(*w.clock);
  if (!wall) return std::move(wall).take_error();
  SessionSnapshot& s = w.snapshot;
  s.session_id = w.session_id;
  s.version = w.version;
  s.runtime_ms = s.visible_ms = s.foreground_ms = 0;
  s.last_ts = *wall;
  s.pid = static_cast<uint32_t>(::getpid());
  s.is_test = w.is_test;
  s.clean = false;
  s.update_intent = false;
  if (Status st = enqueue_event(w, new_event(w, EventName::kSessionStart)); !st) return st;
  return write_snapshot(w);
}

Event new_event(const WorkerState& w, EventName name) {
  const Durations d = current_durations(w);
  const int64_t wall = w.clock->wall_ms();
  const uint64_t now = wall < 0 ? 0 : static_cast<uint64_t>(wall);
  Event e;
  e.event_id = new_uuid_v4();
  e.session_id = w.session_id;
  // Lifts the time above the discard limit when the clock is behind it. With a limit of 5000 and a
  // clock at 4000 the event gets 5001, so prune_queue with that limit keeps it.
  e.ts = std::max(now, w.discard_before_ms + 1);
  e.version = w.version;
  e.os = kOsWord;
  e.event = name;
  e.runtime_ms = d.runtime_ms;
  e.visible_ms = d.visible_ms;
  e.foreground_ms = d.foreground_ms;
  e.is_test = w.is_test;
  return e;
}

Status enqueue_event(WorkerState& w, Event e) {
  if (!w.enabled) return {};
  w.queue.push_back(std::move(e));
  // Cleared before the write, so that after a failed one the event stays in memory and the next
  // prune_queue writes the file even if it removes nothing.
  w.queue_on_disk = false;
  // Drops the oldest: with 201 events the first one goes.
  if (w.queue.size() > kQueueMaxEvents) w.queue.erase(w.queue.begin(), w.queue.end() - kQueueMaxEvents);
  std::string bytes = event_list_to_json(w.queue);
  // The size is known only after serializing, so the oldest event is dropped and the list built
  // again until it fits.
  while (bytes.size() > kQueueMaxBytes && !w.queue.empty()) {
    w.queue.erase(w.queue.begin());
    bytes = event_list_to_json(w.queue);
  }
  if (Status st = write_file_atomic(w.session_dir, kQueueFileName, bytes); !st) return st;
  w.queue_on_disk = true;
  return {};
}

// The limit itself is included: 5000 removes an event at 5000 and keeps one at 5001.
Status prune_queue(WorkerState& w, uint64_t limit) {
  const size_t before = w.queue.size();
  std::erase_if(w.queue, [limit](const Event& e) { return e.ts <= limit; });
  if (w.queue.size() == before && w.queue_on_disk) return {};
  return write_queue(w);
}

// Adds the still open intervals to the stored totals without changing them, so it can be called at
// any time.
Durations current_durations(const WorkerState& w) {
  const MonoTime now = w.clock->monotonic();
  Durations d{};
  d.runtime_ms = std::min(elapsed_ms(w.session_start, now), kDurationCapMs);
  uint64_t visible = w.visible_ms;
  if (w.visible_since) visible += elapsed_ms(*w.visible_since, now);
  d.visible_ms = std::min(visible, kDurationCapMs);
  uint64_t fg = w.foreground_ms;
  if (w.visible && w.foreground && w.foreground_since) fg += elapsed_ms(*w.foreground_since, now);
  d.foreground_ms = fg;
  // Visible is limited first, as foreground is then limited by the result. With runtime 5000,
  // visible 6000 and foreground 5500, both end at 5000.
  d.visible_ms = std::min(d.visible_ms, d.runtime_ms);
  d.foreground_ms = std::min(d.foreground_ms, d.visible_ms);
  return d;
}

// Applies no limits to the queue; only enqueue_event trims it.
Status write_queue(WorkerState& w) {
  if (Status st = write_queue_file(w.session_dir, w.queue); !st) {
    w.queue_on_disk = false;
    return st;
  }
  w.queue_on_disk = true;
  return {};
}

Status write_snapshot(WorkerState& w) {
  const Durations d = current_durations(w);
  w.snapshot.runtime_ms = d.runtime_ms;
  w.snapshot.visible_ms = d.visible_ms;
  w.snapshot.foreground_ms = d.foreground_ms;
  auto wall = now_unix_ms(*w.clock);
  if (!wall) return std::move(wall).take_error();
  w.snapshot.last_ts = *wall;
  // Stays set in the snapshot if telemetry is turned on later; start_session clears it.
  if (!w.enabled) w.snapshot.clean = true;
  return write_file_atomic(w.session_dir, kSnapshotFileName, session_snapshot_to_json(w.snapshot));
}

std::vector<Event> take_upload_batch(const std::vector<Event>& queue) {
  const size_t n = std::min(queue.size(), kUploadBatchMax);
  return std::vector<Event>(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<std::string> collect_event_ids(const std::vector<Event>& events) {
  std::vector<std::string> ids;
  ids.reserve(events.size());
  for (const auto& e : events) ids.push_back(e.event_id);
  return ids;
}

// Matches by id and not by position, so events added or dropped since the batch was taken do no
// harm.
Status remove_sent_events(WorkerState& w, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  const std::unordered_set<std::string> set(ids.begin(), ids.end());
  std::erase_if(w.queue, [&set](const Event& e) { return set.count(e.event_id) != 0; });
  return write_queue(w);
}

// On an error the queue in memory is left as it was.
Status load_session_queue(WorkerState& w) {
  auto bytes = read_small_file(w.session_dir, kQueueFileName, kQueueFileMaxBytes);
  if (!bytes) {
    if (bytes.is(brindle::ErrorCode::kNotFound)) {
      w.queue.clear();
      return {};
    }
    return err(bytes.code(), fill_text(kReadQueueFailed, bytes.error()));
  }
  // Handled before parsing, since empty text is not a JSON value and would fail as corrupt.
  if (bytes->empty()) {
    w.queue.clear();
    return {};
  }
  auto events = parse_event_list(*bytes);
  if (!events) return err(brindle::ErrorCode::kCorrupt, fill_text(kParseQueue, events.error()));
  w.queue = std::move(*events);
  w.queue_on_disk = false;
  return {};
}

}  // namespace brindle::telemetry
