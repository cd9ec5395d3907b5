/*
 * Moves the telemetry folder's small files between disk and records, working on an open folder
 * descriptor plus one name; the overloads taking a path split it first. Reads pass through
 * read_small_file, whose kNotFound the prefs and snapshot readers turn into an empty optional, so
 * absence stays distinct from damage. Writes replace the target through write_file_atomic, except
 * the first prefs, published without replacing, and the lease, created exclusively. Nothing is
 * kept between calls, and a folder's descriptor is used only after its ok() has been checked.
 */
#include "telemetry/file_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "common/fill_text.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "platform/process_identity.h"
#include "telemetry/telemetry_texts.h"

namespace brindle::telemetry {

namespace fs = std::filesystem;

namespace {

Error io_error(const char* pattern, int errnum) {
  return err(brindle::ErrorCode::kIo, fill_text(pattern, os_error_text(errnum)));
}

// Only ENOENT and ENOTDIR count as absence. Other failures, EACCES for one, must stay kIo: the
// prefs and snapshot readers answer kNotFound with an empty success, which would make an
// unreadable file look like one never written.
Error read_error(int errnum) {
  const bool absent = errnum == ENOENT || errnum == ENOTDIR;
  return err(absent ? brindle::ErrorCode::kNotFound : brindle::ErrorCode::kIo, os_error_text(errnum));
}

// The telemetry text of the step that failed.
Error write_error(const WriteResult& r) {
  using Step = WriteResult::Step;
  switch (r.failed) {
    case Step::kCreateTemp: return io_error(kCreateTmpFailed, r.error);
    case Step::kWriteTemp: return io_error(kWriteTmpFailed, r.error);
    case Step::kSyncTemp: return io_error(kSyncTmpFailed, r.error);
    default: return io_error(kRenameTmpFailed, r.error);
  }
}

// A path's folder and final name; a bare name lies in the working folder.
std::pair<TelemetryDir, std::string> split(const fs::path& path) {
  // "/a/prefs.json" gives "/a" and "prefs.json"; a bare "prefs.json" has an empty parent, which
  // becomes ".".
  const fs::path parent = path.parent_path();
  return {TelemetryDir(parent.empty() ? fs::path(".") : parent), path.filename().string()};
}

}  // namespace

Result<std::string> read_small_file(const TelemetryDir& dir, const std::string& name, uint64_t max_bytes) {
  // A folder that failed to open reports through the same mapping as a file, so a missing session
  // folder and a missing file in it look alike to callers.
  if (!dir.ok()) return read_error(dir.error());
  // O_NONBLOCK: a FIFO planted under the name must not hold the worker.
  UniqueFd fd(::openat(dir.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return read_error(errno);
  std::string out;
  // The qualified name selects the helper working on a descriptor, which returns an errno value.
  // The clamp matters where size_t has 32 bits: a cap of 4294967296 would otherwise be cut to 0.
  const int e = brindle::read_small_file(fd.get(), static_cast<size_t>(std::min<uint64_t>(max_bytes, SIZE_MAX)), out);
  if (e == EFBIG) return err(brindle::ErrorCode::kTooLarge, fill_text(kFileTooLarge, std::to_string(max_bytes)));
  // Once the file has been opened, no error means absence any more, so read_error's mapping is not
  // used here.
  if (e != 0) return err(brindle::ErrorCode::kIo, os_error_text(e));
  return out;
}

Result<std::string> read_small_file(const fs::path& path, uint64_t max_bytes) {
  const auto [dir, name] = split(path);
  return read_small_file(dir, name, max_bytes);
}

Status write_file_atomic(const TelemetryDir& dir, const std::string& name, std::string_view bytes) {
  if (!dir.ok()) return io_error(kCreateTmpFailed, dir.error());
  // Replaces on purpose: the entry under the name, whatever it is, never what
  // a link there points to. The folder is not flushed: these files are
  // rewritten often, and an older content after a power loss is harmless.
  const WriteResult r = replace_file_durably(dir.fd(), name, bytes, FolderFlush::kNo);
  if (!r.ok()) return write_error(r);
  return {};
}

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  // A bare "prefs.json" has no parent and "states/" has no final name; both are refused before
  // anything is written. The reading overload differs: it takes a bare name as lying in the
  // working folder.
  if (target.parent_path().empty() || !target.has_filename())
    return err(brindle::ErrorCode::kInvalidArgument, kPathHasNoParent);
  const auto [dir, name] = split(target);
  return write_file_atomic(dir, name, bytes);
}

// A failing stat gives false whatever its cause, so false does not prove that the name is free.
bool regular_file_exists(const TelemetryDir& dir, const std::string& name) {
  struct stat st {};
  return dir.ok() && ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

namespace {

Result<std::optional<Prefs>> read_prefs_file(const TelemetryDir& dir, const std::string& name) {
  auto bytes = read_small_file(dir, name, kSmallFileMaxBytes);
  if (!bytes) {
    if (bytes.is(brindle::ErrorCode::kNotFound)) return std::optional<Prefs>();
    // The reader's code is kept, so kTooLarge and kIo stay distinguishable; kCorrupt is left for
    // content that was read but did not parse.
    return err(bytes.code(), fill_text(kReadPrefsFailed, bytes.error()));
  }
  auto p = parse_prefs(*bytes);
  if (!p) return err(brindle::ErrorCode::kCorrupt, fill_text(kParsePrefs, p.error()));
  return std::optional<Prefs>(*p);
}

}  // namespace

Result<std::optional<Prefs>> read_prefs(const TelemetryDir& base_dir) { return read_prefs_file(base_dir, kPrefsFileName); }

Result<std::optional<Prefs>> read_prefs_at(const fs::path& prefs_path) {
  const auto [dir, name] = split(prefs_path);
  return read_prefs_file(dir, name);
}

Status write_prefs(const TelemetryDir& base_dir, bool enabled, uint64_t discard_before_ms) {
  return write_file_atomic(base_dir, kPrefsFileName, prefs_to_json(enabled, discard_before_ms));
}

Status create_prefs_if_absent(const TelemetryDir& base_dir, bool enabled, const PublishCalls& calls) {
  if (!base_dir.ok()) return io_error(kCreateTmpFailed, base_dir.error());
  std::string tmp;
  if (const WriteResult r = write_temp_file_durably(base_dir.fd(), kPrefsFileName, prefs_to_json(enabled, 0), tmp);
      !r.ok())
    return write_error(r);
  // The complete file gets its final name in this one step, so a reader never finds half-written
  // prefs. Source and target folder are the same.
  const PublishResult published = publish_without_replacing(base_dir.fd(), tmp, base_dir.fd(), kPrefsFileName, calls);
  if (published.error == 0) {
    // The file system kept the temporary name beside the new prefs: one more try.
    if (published.from_kept != 0) (void)calls.unlink(base_dir.fd(), tmp.c_str());
    return {};
  }
  (void)calls.unlink(base_dir.fd(), tmp.c_str());
  // The result was saved before the unlink, which may overwrite errno. With EEXIST the present
  // entry keeps its own enabled value and the one passed in is dropped.
  if (published.error == EEXIST) return {};
  return io_error(kPublishPrefsFailed, published.error);
}

Status write_queue_file(const TelemetryDir& session_dir, const std::vector<Event>& events) {
  return write_file_atomic(session_dir, kQueueFileName, event_list_to_json(events));
}

Result<std::optional<SessionSnapshot>> read_session_snapshot(const TelemetryDir& session_dir) {
  auto bytes = read_small_file(session_dir, kSnapshotFileName, kSmallFileMaxBytes);
  if (!bytes) {
    if (bytes.is(brindle::ErrorCode::kNotFound)) return std::optional<SessionSnapshot>();
    return err(bytes.code(), fill_text(kReadSnapshotFailed, bytes.error()));
  }
  auto s = parse_session_snapshot(*bytes);
  if (!s) return err(brindle::ErrorCode::kCorrupt, fill_text(kParseSnapshot, s.error()));
  return std::optional<SessionSnapshot>(std::move(*s));
}

std::vector<std::string> list_session_names(const TelemetryDir& states_dir) {
  std::vector<std::string> names;
  // A folder that cannot be opened or listed looks the same as one without sessions.
  if (!states_dir.ok() || list_folder(states_dir.fd(), names) != 0) return {};
  std::erase_if(names, [&states_dir](const std::string& name) {
    struct stat st {};
    // An entry that vanished between the listing and this call fails the stat and is dropped too.
    return ::fstatat(states_dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode);
  });
  return names;
}

std::vector<fs::path> list_session_dirs(const TelemetryDir& base_dir) {
  const TelemetryDir states = base_dir.open_child(kStatesFolderName);
  std::vector<fs::path> out;
  for (const std::string& name : list_session_names(states)) out.push_back(states.path() / name);
  return out;
}

uint64_t snapshot_sort_key(const TelemetryDir& session_dir) {
  auto s = read_session_snapshot(session_dir);
  // A failed read and an absent snapshot both give 0, which sorts such folders ahead of those with
  // a later time.
  if (!s || !*s) return 0;
  return (*s)->last_ts;
}

void sort_session_dirs(const TelemetryDir& states_dir, std::vector<std::string>& names) {
  std::vector<std::pair<uint64_t, size_t>> keys;
  keys.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i)
    keys.emplace_back(snapshot_sort_key(states_dir.open_child(names[i])), i);
  // Only the time is compared, so equal keys keep their incoming order. For a, b, c with times 50,
  // none, 50 the keys are (50,0), (0,1), (50,2) and the result is b, a, c.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  for (const auto& k : keys) sorted.push_back(std::move(names[k.second]));
  names = std::move(sorted);
}

// The pid must come before the birth, because parse_lease goes by the order of the digit runs and
// ignores the key names.
std::string lease_record(uint32_t pid, uint64_t birth) {
  return "{\"pid\":" + std::to_string(pid) + ",\"birth\":" + std::to_string(birth) + "}\n";
}

// Collects the digit runs first, then looks for a pid among them, without parsing JSON. The text
// {"pid":42,"birth":1700} yields the runs 42 and 1700, hence pid 42 with birth 1700.
std::optional<LeaseHolder> parse_lease(std::string_view text) {
  std::vector<std::string_view> runs;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j > i) runs.push_back(text.substr(i, j - i));
    i = j;
  }
  for (size_t k = 0; k < runs.size(); ++k) {
    uint32_t pid = 0;
    auto r = std::from_chars(runs[k].data(), runs[k].data() + runs[k].size(), pid);
    // Zero and values over 32 bits are skipped, not fatal: in "0 99999999999 42 7" the holder is
    // pid 42 with birth 7.
    if (r.ec != std::errc() || pid == 0) continue;
    if (k + 1 >= runs.size()) return std::nullopt;
    uint64_t birth = 0;
    auto rb = std::from_chars(runs[k + 1].data(), runs[k + 1].data() + runs[k + 1].size(), birth);
    // The first usable pid settles the search. If its birth is missing or overflows, no later pair
    // is tried.
    if (rb.ec != std::errc()) return std::nullopt;
    return LeaseHolder{pid, birth};
  }
  return std::nullopt;
}

bool acquire_recovery_lease(const TelemetryDir& session_dir) {
  if (!session_dir.ok()) return false;
  // O_EXCL lets just one of several competing processes create the file, so having the descriptor
  // means having the lease. Any failure, not only an existing file, goes on to the check of the
  // recorded holder.
  UniqueFd fd(::openat(session_dir.fd(), kLeaseFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) {
    const ProcessIdentity me = own_process_identity();
    const std::string record = lease_record(me.pid, me.birth);
    // A failed write still leaves the lease held: its creator is this process.
    (void)write_all(fd.get(), record.data(), record.size());
    return true;
  }
  // A lease that cannot be read, a link among them, is somebody else's.
  auto text = read_small_file(session_dir, kLeaseFileName, 4096);
  const std::string content = text && is_valid_utf8(*text) ? *text : std::string();
  auto holder = parse_lease(content);
  // Unreadable, invalid or empty content yields no holder and so counts as held. Takeover needs
  // both a pid and a nonzero birth to ask about.
  if (!holder || holder->birth == 0) return false;
  return session_process_ended(holder->pid, holder->birth);
}

// Removes the file by name without looking at the recorded holder, so call it only after
// acquire_recovery_lease returned true for this folder. A failed removal goes unreported.
void release_recovery_lease(const TelemetryDir& session_dir) {
  if (session_dir.ok()) ::unlinkat(session_dir.fd(), kLeaseFileName, 0);
}

}  // namespace brindle::telemetry
