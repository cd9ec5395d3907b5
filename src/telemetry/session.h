#pragma once
// The running session's bookkeeping, owned by the worker thread alone: its
// id and folder, the bounded queue of events not yet uploaded (mirrored to
// "queue.json" after every change) and the snapshot (mirrored to
// "snapshot.json"), and the visible and foreground timers.
//
// Invariants: after a successful enqueue_event the queue holds at most
// kQueueMaxEvents events and serializes to at most kQueueMaxBytes; every
// event new_event makes has ts > discard_before_ms; current_durations gives
// foreground <= visible <= runtime <= kDurationCapMs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "telemetry/clock.h"
#include "telemetry/records.h"
#include "telemetry/telemetry_dir.h"

namespace brindle::telemetry {

inline constexpr size_t kQueueMaxEvents = 200;
inline constexpr size_t kQueueMaxBytes = 1'048'576;
inline constexpr size_t kUploadBatchMax = 20;
inline constexpr uint64_t kDurationCapMs = 604'800'000;
// The operating-system word of every event this build makes.
inline constexpr const char* kOsWord = "linux";

struct WorkerState {
  TelemetryDir base_dir;
  std::string version;
  std::string session_id;
  TelemetryDir session_dir;  // "states/<session_id>" in base_dir
  std::vector<Event> queue;  // oldest first
  SessionSnapshot snapshot;
  MonoTime session_start{};
  std::optional<MonoTime> visible_since;
  std::optional<MonoTime> foreground_since;
  uint64_t discard_before_ms = 0;
  uint64_t visible_ms = 0;
  uint64_t foreground_ms = 0;
  bool enabled = false;
  bool is_test = false;
  bool visible = false;
  bool foreground = false;

  const Clock* clock = &system_clock();
  // True while "queue.json" of the session holds exactly `queue`: a prune
  // that removes nothing then has nothing to write.
  bool queue_on_disk = false;
};

struct Durations {
  uint64_t runtime_ms;
  uint64_t visible_ms;
  uint64_t foreground_ms;
};

Status start_session(WorkerState& w);
Event new_event(const WorkerState& w, EventName name);
Status enqueue_event(WorkerState& w, Event e);
Status prune_queue(WorkerState& w, uint64_t limit);
Durations current_durations(const WorkerState& w);
Status write_queue(WorkerState& w);
// While telemetry is off the snapshot is always written clean: a run made
// with telemetry off must never be reported as an abnormal exit later.
Status write_snapshot(WorkerState& w);
std::vector<Event> take_upload_batch(const std::vector<Event>& queue);
std::vector<std::string> collect_event_ids(const std::vector<Event>& events);
Status remove_sent_events(WorkerState& w, const std::vector<std::string>& ids);

// Fills the queue from the session's "queue.json" (missing or empty file:
// empty queue). Errors "telemetry: read queue failed: {}", "telemetry: parse queue: {}".
Status load_session_queue(WorkerState& w);

}  // namespace brindle::telemetry
