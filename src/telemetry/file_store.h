#pragma once
// The telemetry folder on disk:
//   <base>/prefs.json                     Prefs
//   <base>/panic-<pid>-<birth>.marker     left by a crashing process
//   <base>/states/<session id>/           one folder per session, holding
//       snapshot.json, queue.json and, while another process finishes the
//       session, recovery.lease.json
// Temporary files are ".<name>.<uuid>.tmp" beside their target.
//
// Every operation works on a held folder (TelemetryDir) and a single name in
// it. What the store guarantees about entries it did not create (the user's,
// or another program's, planted anywhere below the telemetry folder):
//  - A symbolic link is never followed. A link where a folder is expected
//    counts as no folder (nothing below it is listed, read or written); a
//    link where a file is expected cannot be read (reads fail, the lease
//    counts as held by somebody else). Nothing outside the telemetry folder
//    is ever read, written or deleted through a link below it.
//  - Nothing is deleted but the store's own temporary files and, by name,
//    the lease of a session this process took; only the sweep deletes more
//    (see sweep.h).
//  - A file that is not a regular file (a FIFO, a device) is never read; the
//    open does not block on it.
// And what it does not guarantee:
//  - write_file_atomic replaces whatever entry holds the target name, a link
//    or a foreign file included (the entry, never what a link points to).
//  - The telemetry folder itself is reached by its path once, following
//    links; its path is trusted as far as the user's own folders are.
//  - Two programs writing the same name concurrently: the last rename wins.
//
// write_file_atomic: when it returns success the new bytes were flushed to
// disk before the rename, and a reader sees either the old or the complete
// new content, never a mix. On failure the target is unchanged and no
// temporary file remains. The rename itself is not flushed (the folder is not
// synced), so after a power loss the target may hold its previous content.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/file_util.h"
#include "telemetry/records.h"
#include "telemetry/telemetry_dir.h"

namespace brindle::telemetry {

inline constexpr const char* kPrefsFileName = "prefs.json";
inline constexpr const char* kStatesFolderName = "states";
inline constexpr const char* kSnapshotFileName = "snapshot.json";
inline constexpr const char* kQueueFileName = "queue.json";
inline constexpr const char* kLeaseFileName = "recovery.lease.json";

// The whole regular file `name` in `dir`, refusing more than `max_bytes`.
// Errors carry kNotFound when the file or its folder does not exist (a
// folder that was a link never opened: ENOTDIR), kTooLarge above the cap,
// kIo otherwise (the file a link: ELOOP); the text is the system's
// ("... (os error N)").
Result<std::string> read_small_file(const TelemetryDir& dir, const std::string& name, uint64_t max_bytes);
// The same for a caller holding a path: its folder is opened by path, the
// file itself still without following a link.
Result<std::string> read_small_file(const std::filesystem::path& path, uint64_t max_bytes);

Status write_file_atomic(const TelemetryDir& dir, const std::string& name, std::string_view bytes);
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// True when `name` in `dir` is a regular file; a link never is.
bool regular_file_exists(const TelemetryDir& dir, const std::string& name);

// nullopt when "prefs.json" does not exist. Errors "telemetry: read prefs
// failed: {}" and "telemetry: parse prefs: {}".
Result<std::optional<Prefs>> read_prefs(const TelemetryDir& base_dir);
Result<std::optional<Prefs>> read_prefs_at(const std::filesystem::path& prefs_path);
Status write_prefs(const TelemetryDir& base_dir, bool enabled, uint64_t discard_before_ms);

// Publishes "prefs.json" only if it does not exist: the file is written and
// flushed under a temporary name, then given the name with
// publish_without_replacing, which never replaces an existing entry (a link
// included). An entry that exists already wins, and that counts as success.
// The temporary name is removed on every way out, through `calls.unlink`,
// with one exception: where the file system has no no-replace rename and
// refuses twice to remove the temporary name after linking "prefs.json", the
// creation still succeeds (the prefs are in place) and the temporary name
// stays, a second name of the same file that nothing reads.
Status create_prefs_if_absent(const TelemetryDir& base_dir, bool enabled,
                              const PublishCalls& calls = system_publish_calls());

Status write_queue_file(const TelemetryDir& session_dir, const std::vector<Event>& events);

// The snapshot of a session folder: nullopt when the file or the folder does
// not exist; errors "telemetry: read snapshot failed: {}" and
// "telemetry: parse snapshot: {}".
Result<std::optional<SessionSnapshot>> read_session_snapshot(const TelemetryDir& session_dir);

// The names of the session folders in "states", in listing order. Only real
// folders count: a link, even one to a folder, is never taken.
std::vector<std::string> list_session_names(const TelemetryDir& states_dir);
// The same as full paths below the base folder's path, for callers that
// hold paths.
std::vector<std::filesystem::path> list_session_dirs(const TelemetryDir& base_dir);

// The snapshot's last_ts of a folder, 0 when there is none or it cannot be read.
uint64_t snapshot_sort_key(const TelemetryDir& session_dir);

// Stable sort of folder names in `states_dir` by snapshot_sort_key, ascending.
// Each key is read once before sorting, so a snapshot that changes meanwhile
// cannot break the ordering.
void sort_session_dirs(const TelemetryDir& states_dir, std::vector<std::string>& names);

// The lease text: {"pid":<pid>,"birth":<birth>} and a line feed.
std::string lease_record(uint32_t pid, uint64_t birth);

// The holder named by a lease's text: the first run of digits that is a
// process id from 1 to 4294967295, then the next run as its birth (which must
// fit 64 bits). nullopt when there is none.
struct LeaseHolder {
  uint32_t pid;
  uint64_t birth;
};
std::optional<LeaseHolder> parse_lease(std::string_view text);

// True: the caller may finish the session. Creates the lease file new, or
// takes over one whose holder has ended (leaving its content as it is).
bool acquire_recovery_lease(const TelemetryDir& session_dir);
void release_recovery_lease(const TelemetryDir& session_dir);

}  // namespace brindle::telemetry
