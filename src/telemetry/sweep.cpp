/*
 * Works through the session folders of other runs and settles each ended one: it is deleted,
 * emptied, or given a report and drained. sweep_previous_sessions picks the folders,
 * examine_folder decides about one of them, and post_previous_queue sends. Progress is kept on
 * disk: a report is saved in the queue file before the snapshot is marked clean, and its id is
 * computed from the session, so a sweep that broke off can be repeated. purge_other_sessions
 * shares the write-back but sends nothing.
 */
#include "telemetry/sweep.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/file_util.h"
#include "telemetry/file_store.h"
#include "platform/process_identity.h"
#include "telemetry/session.h"

namespace brindle::telemetry {

namespace fs = std::filesystem;

namespace {

// Writes the snapshot back as dealt with. A queued update report has its
// intent cleared too, so later sweeps do not queue and send it again for the
// whole retention period.
void write_snapshot_back(const TelemetryDir& dir, SessionSnapshot s, bool clear_update_intent) {
  // classify_previous_session looks at the update intent and the marker before this flag, so it
  // settles a session only when neither is left.
  s.clean = true;
  if (clear_update_intent) s.update_intent = false;
  (void)write_file_atomic(dir, kSnapshotFileName, session_snapshot_to_json(s));
}

// The preferences when sending is allowed: the shared flag on, the file
// readable and saying on.
std::optional<Prefs> sending_prefs(const SweepContext& ctx) {
  if (!ctx.enabled.load()) return std::nullopt;
  // Read from disk on each call, so a switch-off written during a sweep holds back the next batch.
  auto p = read_prefs(ctx.base_dir);
  if (!p || !*p || !(*p)->enabled) return std::nullopt;
  return **p;
}

bool quitting(const SweepContext& ctx) { return ctx.shutdown_requested != nullptr && ctx.shutdown_requested->load(); }

// A queue that cannot be read or parsed counts as empty, so a report can still be queued; the next
// write then replaces what the file held.
std::vector<Event> read_queue_or_empty(const TelemetryDir& dir) {
  auto bytes = read_small_file(dir, kQueueFileName, kQueueFileMaxBytes);
  if (!bytes || bytes->empty()) return {};
  auto events = parse_event_list(*bytes);
  if (!events) return {};
  return std::move(*events);
}

enum class Next { kNextFolder, kEndSweep };

// Drains an ended session's queue batch by batch; the lease is held.
Next post_previous_queue(const SweepContext& ctx, const TelemetryDir& dir, std::vector<Event> list,
                         const std::string& marker, bool marker_present) {
  auto cleanup = [&] {
    // The marker may go even when sending failed: examine_folder has already saved the report in
    // the queue file.
    if (marker_present) ::unlinkat(ctx.base_dir.fd(), marker.c_str(), 0);
    release_recovery_lease(dir);
  };
  // Nothing has been sent yet, so only the lease is given back; the queue file already holds any
  // report.
  if (!sending_prefs(ctx) || quitting(ctx)) {
    release_recovery_lease(dir);
    return Next::kEndSweep;
  }
  // The report was appended last but carries the session's last time, so sorting puts it in its
  // place; equal times keep their order.
  std::stable_sort(list.begin(), list.end(), [](const Event& a, const Event& b) { return a.ts < b.ts; });
  while (!list.empty()) {
    auto p = sending_prefs(ctx);
    if (!p || quitting(ctx)) {
      (void)write_queue_file(dir, list);
      cleanup();
      return quitting(ctx) ? Next::kEndSweep : Next::kNextFolder;
    }
    // The limit is inclusive: with 1000, an event at 1000 is dropped and one at 1001 stays.
    std::erase_if(list, [limit = p->discard_before_ms](const Event& e) { return e.ts <= limit; });
    if (!write_queue_file(dir, list)) break;
    if (list.empty()) break;
    const size_t n = std::min(list.size(), kUploadBatchMax);
    std::vector<Event> batch(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<Event> rest(list.begin() + static_cast<std::ptrdiff_t>(n), list.end());
    const UploadOutcome outcome = post_events(ctx.client, batch, ctx.shutdown_requested);
    if (outcome == UploadOutcome::kDelivered) {
      // A delivered batch must leave the file before the next one is sent, or a later sweep would
      // find it there and send it again.
      if (!write_queue_file(dir, rest)) break;
      list = std::move(rest);
    } else if (outcome == UploadOutcome::kRejected) {
      (void)write_queue_file(dir, rest);
      // A rejected batch is dropped too; kept, it would hold up the events behind it on every
      // sweep.
      list = std::move(rest);
    } else {
      (void)write_queue_file(dir, list);
      // The whole list, this batch included, waits for a later sweep, while the caller still goes
      // on to the next folder.
      break;
    }
  }
  cleanup();
  return Next::kNextFolder;
}

// Gives kEndSweep only when sending is off or the process is quitting; trouble with a single
// folder gives kNextFolder.
Next examine_folder(const SweepContext& ctx, const TelemetryDir& states, const std::string& name, uint64_t now) {
  const TelemetryDir dir = states.open_child(name);
  if (!dir.ok() || dir.same_folder(ctx.running_session_dir)) return Next::kNextFolder;
  auto read = read_session_snapshot(dir);
  if (!read || !*read) return Next::kNextFolder;
  const SessionSnapshot s = **read;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Stops at the largest value instead of wrapping round, since a wrapped sum would be small and
  // make a recent session look expired.
  const uint64_t expires = s.last_ts > max - ctx.retention_ms ? max : s.last_ts + ctx.retention_ms;
  // Tested before the preferences, so an expired folder goes even when the preferences file says
  // off.
  if (expires < now) {
    // Through the folder identified above, never by its name again.
    if (session_process_ended(s.pid, s.process_create_identity)) (void)remove_held_folder(states.fd(), name, dir.fd());
    return Next::kNextFolder;
  }
  auto p = sending_prefs(ctx);
  if (!p) return Next::kEndSweep;
  // The session ended within the discarded period, so its queue is emptied and no report is made.
  // last_ts is written back unchanged, so later sweeps stop here again unless the limit is
  // lowered.
  if (s.last_ts <= p->discard_before_ms) {
    if (!session_process_ended(s.pid, s.process_create_identity)) return Next::kNextFolder;
    if (!acquire_recovery_lease(dir)) return Next::kNextFolder;
    (void)write_queue_file(dir, {});
    write_snapshot_back(dir, s, false);
    release_recovery_lease(dir);
    return Next::kNextFolder;
  }
  // A link under the marker's name is no marker: the crash handler creates
  // markers as new regular files only.
  const std::string marker = marker_name_for(s.pid, s.process_create_identity);
  const bool marker_present = regular_file_exists(ctx.base_dir, marker);
  if (!session_process_ended(s.pid, s.process_create_identity)) return Next::kNextFolder;
  const PreviousSessionEnd v = classify_previous_session(s, marker_present);
  if (!acquire_recovery_lease(dir)) return Next::kNextFolder;
  std::vector<Event> list = read_queue_or_empty(dir);
  if (v != PreviousSessionEnd::kClean) {
    const std::string id = report_event_id(s.session_id, report_label(v));
    // Finds a report saved by a sweep that broke off before the write-back below, so it is not
    // queued twice.
    const bool queued = std::any_of(list.begin(), list.end(), [&id](const Event& e) { return e.event_id == id; });
    if (!queued) list.push_back(report_event(s, v));
    // The queue is saved before the snapshot; the other way round, a crash in between would leave
    // a clean mark and no report. On failure the snapshot stays as it was and a later sweep tries
    // again.
    if (!write_queue_file(dir, list)) {
      release_recovery_lease(dir);
      return Next::kNextFolder;
    }
    write_snapshot_back(dir, s, v == PreviousSessionEnd::kUpdateEnd);
  }
  return post_previous_queue(ctx, dir, std::move(list), marker, marker_present);
}

}  // namespace

// The order decides: an update intent wins over a marker, and a marker wins over the clean flag,
// so a clean snapshot with a marker is still kNativePanic.
PreviousSessionEnd classify_previous_session(const SessionSnapshot& s, bool marker_present) {
  if (s.update_intent) return PreviousSessionEnd::kUpdateEnd;
  if (marker_present) return PreviousSessionEnd::kNativePanic;
  if (s.clean) return PreviousSessionEnd::kClean;
  return PreviousSessionEnd::kUncleanExit;
}

// These strings are hashed into the event ids; changing one makes reports already queued under the
// old id unrecognisable.
const char* report_label(PreviousSessionEnd v) {
  switch (v) {
    case PreviousSessionEnd::kUncleanExit: return "abnormal_exit_unclean_exit";
    case PreviousSessionEnd::kNativePanic: return "abnormal_exit_native_panic";
    case PreviousSessionEnd::kUpdateEnd: return "session_end_update";
    case PreviousSessionEnd::kClean: return nullptr;
  }
  return nullptr;
}

// The label must not be null, so kClean's label cannot be passed. The digest bytes are used as
// they are, with no UUID version or variant bits set; 32 digits and 4 dashes make 36 characters.
std::string report_event_id(std::string_view session_id, std::string_view label) {
  std::string text(session_id);
  text += '|';
  text += label;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // High half first: the byte 0xAF gives "a", then "f".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

Event report_event(const SessionSnapshot& s, PreviousSessionEnd v) {
  Event e;
  e.event_id = report_event_id(s.session_id, report_label(v));
  e.session_id = s.session_id;
  // The session's own last time, not the sweep's, so the discard limit treats the report like the
  // session's other events.
  e.ts = s.last_ts;
  e.version = s.version;
  e.os = kOsWord;
  e.event = v == PreviousSessionEnd::kUpdateEnd ? EventName::kSessionEnd : EventName::kAbnormalExit;
  e.runtime_ms = std::min(s.runtime_ms, kDurationCapMs);
  // Each duration is capped by the one before: a runtime of 10, visible 12 and foreground 11 come
  // out as 10, 10 and 10.
  e.visible_ms = std::min(s.visible_ms, e.runtime_ms);
  e.foreground_ms = std::min(s.foreground_ms, e.visible_ms);
  if (v == PreviousSessionEnd::kUncleanExit) e.error_code = ErrorCode::kUncleanExit;
  if (v == PreviousSessionEnd::kNativePanic) e.error_code = ErrorCode::kNativePanic;
  if (v == PreviousSessionEnd::kUpdateEnd) e.exit_reason = ExitReason::kUpdate;
  e.is_test = s.is_test;
  return e;
}

// The birth value tells apart two processes that were given the same pid: 412 and 98 give
// "panic-412-98.marker".
std::string marker_name_for(uint32_t pid, uint64_t birth) {
  return "panic-" + std::to_string(pid) + "-" + std::to_string(birth) + ".marker";
}

fs::path marker_path_for(const fs::path& base_dir, uint32_t pid, uint64_t birth) {
  return base_dir / marker_name_for(pid, birth);
}

void sweep_previous_sessions(const SweepContext& ctx, uint64_t& sweep_offset) {
  if (!ctx.enabled.load()) return;
  const int64_t wall = ctx.clock.wall_ms();
  // A clock before the epoch counts as 0, and then no folder can be expired.
  const uint64_t now = wall < 0 ? 0 : static_cast<uint64_t>(wall);
  const TelemetryDir states = ctx.base_dir.open_child(kStatesFolderName);
  std::vector<std::string> names = list_session_names(states);
  if (names.empty()) return;
  sort_session_dirs(states, names);
  const uint64_t n = names.size();
  const uint64_t start = sweep_offset % n;
  for (uint64_t i = 0; i < n; ++i) {
    // Reached only with more than 50 folders. With 120 and an offset of 100, this sweep covers 100
    // to 119 and 0 to 29, and the next starts at (100 + 50) % 120 = 30.
    if (i == kSweepMaxSessions) {
      sweep_offset = (sweep_offset + kSweepMaxSessions) % n;
      return;
    }
    if (quitting(ctx)) return;
    if (examine_folder(ctx, states, names[(start + i) % n], now) == Next::kEndSweep) return;
  }
  sweep_offset %= n;
}

// Unlike the sweep it takes no recovery lease, has no limit on the number of folders and does not
// look at a quit flag.
void purge_other_sessions(const TelemetryDir& base_dir, const TelemetryDir& running_session_dir) {
  const TelemetryDir states = base_dir.open_child(kStatesFolderName);
  for (const std::string& name : list_session_names(states)) {
    const TelemetryDir dir = states.open_child(name);
    if (!dir.ok() || dir.same_folder(running_session_dir)) continue;
    auto s = read_session_snapshot(dir);
    // Without a snapshot there is no pid to check and nothing to mark, so only the queue is
    // emptied.
    if (!s || !*s) {
      (void)write_queue_file(dir, {});
      continue;
    }
    if (!session_process_ended((*s)->pid, (*s)->process_create_identity)) continue;
    write_snapshot_back(dir, **s, false);
    (void)write_queue_file(dir, {});
  }
}

}  // namespace brindle::telemetry
