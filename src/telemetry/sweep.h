#pragma once
// Sessions of earlier runs: the periodic sweep that classifies each ended
// session, queues one report event for an abnormal or update end, drains
// the session's queue to the service and deletes folders past retention;
// and the purge that neutralises every other ended session when telemetry is
// switched off.
//
// A session is only touched once its process has ended (see
// session_process_ended) and, for classifying and posting, under its
// recovery lease, so two live processes never finish the same session.
//
// Every folder and file is reached below the held telemetry folder without
// following links (see file_store.h). The one deletion beyond leases and
// markers: an expired session folder with everything in it, links inside
// unlinked as themselves, emptied through the folder whose snapshot was read
// and its name removed only while it is still that folder. A marker is
// deleted only when it is a regular file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "telemetry/clock.h"
#include "telemetry/records.h"
#include "telemetry/telemetry_dir.h"
#include "telemetry/upload.h"

namespace brindle::telemetry {

inline constexpr size_t kSweepMaxSessions = 50;

enum class PreviousSessionEnd { kUncleanExit, kNativePanic, kUpdateEnd, kClean };

PreviousSessionEnd classify_previous_session(const SessionSnapshot& s, bool marker_present);

// The first 16 bytes of SHA-256("<session id>|<label>") as 8-4-4-4-12
// lower-case hex. The same session and verdict give the same id everywhere.
std::string report_event_id(std::string_view session_id, std::string_view label);
const char* report_label(PreviousSessionEnd v);  // null for kClean

// The synthetic event for a non-clean verdict.
Event report_event(const SessionSnapshot& s, PreviousSessionEnd v);

// "panic-<pid>-<birth>.marker", the name of a process's crash marker in the
// telemetry folder, and the marker's path below a folder path.
std::string marker_name_for(uint32_t pid, uint64_t birth);
std::filesystem::path marker_path_for(const std::filesystem::path& base_dir, uint32_t pid, uint64_t birth);

struct SweepContext {
  TelemetryDir base_dir;
  TelemetryDir running_session_dir;  // skipped; any folder that is not open skips nothing
  UploadClient& client;
  const std::atomic<bool>& enabled;  // the shared enabled flag
  // Raised when the process is quitting: the sweep stops before the next
  // folder or batch and a transfer under way is aborted (a retry).
  const std::atomic<bool>* shutdown_requested = nullptr;
  const Clock& clock;
  uint64_t retention_ms = 7'776'000'000ull;
};

void sweep_previous_sessions(const SweepContext& ctx, uint64_t& sweep_offset);

void purge_other_sessions(const TelemetryDir& base_dir, const TelemetryDir& running_session_dir);

}  // namespace brindle::telemetry
