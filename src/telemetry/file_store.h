#pragma once
// The telemetry folder on disk:
//   <base>/prefs.json                     Prefs
//   <base>/panic-<pid>-<birth>.marker     left by a crashing process
//   <base>/states/<session id>/           one folder per session, holding
//       snapshot.json, queue.json and, while another process finishes the
//       session, recovery.lease.json
// Temporary files are ".<name>.<uuid>.tmp" beside their target.
//
// Every file is replaced through write_file_atomic. Guarantee: when it
// returns success the new bytes were flushed to disk before the rename, and a
// reader sees either the old or the complete new content, never a mix. On
// failure the target is unchanged and no temporary file remains. The rename
// itself is not flushed (the folder is not synced), so after a power loss the
// target may hold its previous content.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "telemetry/records.h"

namespace brindle::telemetry {

// The whole file, refusing more than `max_bytes`. Errors carry kNotFound
// when the file or a folder on its path does not exist, kTooLarge above the
// cap, kIo otherwise; the text is the system's ("... (os error N)").
Result<std::string> read_small_file(const std::filesystem::path& path, uint64_t max_bytes);

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// nullopt when "prefs.json" does not exist. Errors "telemetry: read prefs
// failed: {}" and "telemetry: parse prefs: {}".
Result<std::optional<Prefs>> read_prefs(const std::filesystem::path& base_dir);
Result<std::optional<Prefs>> read_prefs_at(const std::filesystem::path& prefs_path);
Status write_prefs(const std::filesystem::path& base_dir, bool enabled, uint64_t discard_before_ms);

// Publishes "prefs.json" only if it does not exist: the file is written and
// flushed under a temporary name, then moved with a rename that never
// replaces (renameat2 RENAME_NOREPLACE, or link + unlink where the file
// system lacks it). A file that exists already wins, and that counts as
// success. The temporary file is removed on every way out.
Status create_prefs_if_absent(const std::filesystem::path& base_dir, bool enabled);

Status write_queue_file(const std::filesystem::path& session_dir, const std::vector<Event>& events);

// The session folders under "states", in listing order. Only real folders
// count: a link, even one to a folder, is never taken, so nothing the sweep
// writes or deletes can lie outside the telemetry folder.
std::vector<std::filesystem::path> list_session_dirs(const std::filesystem::path& base_dir);

// The snapshot's last_ts of a folder, 0 when there is none or it cannot be read.
uint64_t snapshot_sort_key(const std::filesystem::path& session_dir);

// Stable sort by snapshot_sort_key, ascending. Each key is read once before
// sorting, so a snapshot that changes meanwhile cannot break the ordering.
void sort_session_dirs(std::vector<std::filesystem::path>& dirs);

inline constexpr const char* kLeaseFileName = "recovery.lease.json";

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
bool acquire_recovery_lease(const std::filesystem::path& session_dir);
void release_recovery_lease(const std::filesystem::path& session_dir);

// Deletes a folder with everything in it, never following links. Failures
// are ignored; what is left is tried again later.
void remove_tree(const std::filesystem::path& dir);

}  // namespace brindle::telemetry
