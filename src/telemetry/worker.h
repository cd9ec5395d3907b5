#pragma once
// The telemetry worker: the one thread, named "telemetry", that owns the
// running session and every telemetry file of this process. Everybody else
// only posts WorkerCommand values into its channel.
#include <atomic>
#include <filesystem>
#include <memory>

#include "telemetry/clock.h"
#include "telemetry/handle.h"
#include "telemetry/session.h"
#include "telemetry/upload.h"

namespace brindle::telemetry {

inline constexpr uint64_t kCountMax = 100'000;
// Commands already waiting are handled together in one pass of the loop, up
// to this many, before the pass's snapshot write and upload: a burst of page
// reports then costs one queue write each, not one queue and one snapshot
// write each. While the process quits there is no limit.
inline constexpr size_t kCommandsPerPass = 32;

struct WorkerContext {
  WorkerState state;
  CommandReceiver receiver;
  std::shared_ptr<std::atomic<bool>> enabled;
  std::shared_ptr<std::atomic<bool>> shutdown_requested;
  Timing timing;
  UploadConfig upload;
};

// The loop, until Shutdown or the closing of the channel. It first gives its
// thread an alternate signal stack for the crash marker's handler.
void telemetry_worker_main(WorkerContext ctx);

// The handlings of the six commands other than Shutdown. Each changes only
// the worker's state and the running session's files.
void handle_visibility(WorkerState& w, bool visible);
void handle_foreground(WorkerState& w, bool foreground);
// The reply value; the caller sends it. Also tells whether it is a value.
Result<bool> handle_set_enabled(WorkerState& w, std::atomic<bool>& shared_enabled, bool enabled);
Status handle_set_update_intent(WorkerState& w, bool value);
// The event of a page report is written to "queue.json" at once, or, while
// the process quits, kept in memory until the queue is next written.
enum class QueueWrite { kNow, kDeferred };
void handle_record(WorkerState& w, const std::atomic<bool>& shared_enabled, const RecordCmd& cmd,
                   QueueWrite write = QueueWrite::kNow);
void handle_report_error(WorkerState& w, const std::atomic<bool>& shared_enabled, const ReportErrorCmd& cmd,
                         QueueWrite write = QueueWrite::kNow);

}  // namespace brindle::telemetry
