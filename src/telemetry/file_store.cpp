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
#include "common/uuid.h"
#include "telemetry/process_identity.h"
#include "telemetry/telemetry_texts.h"

namespace brindle::telemetry {

namespace fs = std::filesystem;

namespace {

Error io_error(const char* pattern, int errnum) {
  return err(brindle::ErrorCode::kIo, fill_text(pattern, os_error_text(errnum)));
}

fs::path temp_path_for(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "file";
  return target.parent_path() / ("." + name + "." + new_uuid_v4() + ".tmp");
}

// Writes every byte, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(kWriteTmpFailed, errno);
    }
    if (n == 0) return err(brindle::ErrorCode::kIo, fill_text(kWriteTmpFailed, kWriteZero));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Creates, fills and flushes the temporary file; removes it again on failure.
Status write_temp(const fs::path& tmp, std::string_view bytes, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  UniqueFd fd(::open(tmp.c_str(), flags, 0600));
  if (!fd) return io_error(kCreateTmpFailed, errno);
  Status st = write_all(fd.get(), bytes);
  if (st && ::fsync(fd.get()) != 0) st = io_error(kSyncTmpFailed, errno);
  if (st && ::close(fd.release()) != 0) st = io_error(kSyncTmpFailed, errno);
  // A temporary left behind after each failure would pile up on a full disk.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

bool has_parent(const fs::path& target) { return !target.parent_path().empty() && target.has_filename(); }

}  // namespace

Result<std::string> read_small_file(const fs::path& path, uint64_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int e = errno;
    return err(e == ENOENT || e == ENOTDIR ? brindle::ErrorCode::kNotFound : brindle::ErrorCode::kIo,
               os_error_text(e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(brindle::ErrorCode::kIo, os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return err(brindle::ErrorCode::kIo, os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(brindle::ErrorCode::kIo, os_error_text(EINVAL));
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return err(brindle::ErrorCode::kTooLarge, fill_text(kFileTooLarge, std::to_string(max_bytes)));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(brindle::ErrorCode::kIo, os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may have grown since fstat.
    if (out.size() > max_bytes)
      return err(brindle::ErrorCode::kTooLarge, fill_text(kFileTooLarge, std::to_string(max_bytes)));
  }
  return out;
}

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  if (!has_parent(target)) return err(brindle::ErrorCode::kInvalidArgument, kPathHasNoParent);
  const fs::path tmp = temp_path_for(target);
  if (Status st = write_temp(tmp, bytes, false); !st) return st;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return io_error(kRenameTmpFailed, e);
  }
  return {};
}

Result<std::optional<Prefs>> read_prefs_at(const fs::path& prefs_path) {
  auto bytes = read_small_file(prefs_path, kSmallFileMaxBytes);
  if (!bytes) {
    if (bytes.is(brindle::ErrorCode::kNotFound)) return std::optional<Prefs>();
    return err(bytes.code(), fill_text(kReadPrefsFailed, bytes.error()));
  }
  auto p = parse_prefs(*bytes);
  if (!p) return err(brindle::ErrorCode::kCorrupt, fill_text(kParsePrefs, p.error()));
  return std::optional<Prefs>(*p);
}

Result<std::optional<Prefs>> read_prefs(const fs::path& base_dir) { return read_prefs_at(base_dir / "prefs.json"); }

Status write_prefs(const fs::path& base_dir, bool enabled, uint64_t discard_before_ms) {
  return write_file_atomic(base_dir / "prefs.json", prefs_to_json(enabled, discard_before_ms));
}

Status create_prefs_if_absent(const fs::path& base_dir, bool enabled) {
  const fs::path target = base_dir / "prefs.json";
  const fs::path tmp = temp_path_for(target);
  if (Status st = write_temp(tmp, prefs_to_json(enabled, 0), true); !st) return st;
  int rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  int e = rc == 0 ? 0 : errno;
  if (rc != 0 && (e == EINVAL || e == ENOSYS || e == ENOTSUP)) {
    // No RENAME_NOREPLACE on this file system: a hard link never replaces either.
    rc = ::link(tmp.c_str(), target.c_str());
    e = rc == 0 ? 0 : errno;
  }
  ::unlink(tmp.c_str());  // gone after a rename; the spare name after a link or a failure
  if (rc == 0 || e == EEXIST) return {};
  return io_error(kPublishPrefsFailed, e);
}

Status write_queue_file(const fs::path& session_dir, const std::vector<Event>& events) {
  return write_file_atomic(session_dir / "queue.json", event_list_to_json(events));
}

std::vector<fs::path> list_session_dirs(const fs::path& base_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(base_dir / "states", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const auto status = it->symlink_status(sec);
    if (sec) continue;
    if (status.type() == fs::file_type::directory) out.push_back(it->path());
  }
  return out;
}

uint64_t snapshot_sort_key(const fs::path& session_dir) {
  auto s = read_session_snapshot(session_dir);
  if (!s || !*s) return 0;
  return (*s)->last_ts;
}

void sort_session_dirs(std::vector<fs::path>& dirs) {
  std::vector<std::pair<uint64_t, size_t>> keys;
  keys.reserve(dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i) keys.emplace_back(snapshot_sort_key(dirs[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> sorted;
  sorted.reserve(dirs.size());
  for (const auto& k : keys) sorted.push_back(std::move(dirs[k.second]));
  dirs = std::move(sorted);
}

std::string lease_record(uint32_t pid, uint64_t birth) {
  return "{\"pid\":" + std::to_string(pid) + ",\"birth\":" + std::to_string(birth) + "}\n";
}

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
    if (r.ec != std::errc() || pid == 0) continue;
    if (k + 1 >= runs.size()) return std::nullopt;
    uint64_t birth = 0;
    auto rb = std::from_chars(runs[k + 1].data(), runs[k + 1].data() + runs[k + 1].size(), birth);
    if (rb.ec != std::errc()) return std::nullopt;
    return LeaseHolder{pid, birth};
  }
  return std::nullopt;
}

bool acquire_recovery_lease(const fs::path& session_dir) {
  const fs::path path = session_dir / kLeaseFileName;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) {
    const ProcessIdentity me = own_process_identity();
    const std::string record = lease_record(me.pid, me.birth);
    // A failed write still leaves the lease held: its creator is this process.
    (void)!::write(fd.get(), record.data(), record.size());
    return true;
  }
  auto text = read_small_file(path, 4096);
  const std::string content = text && is_valid_utf8(*text) ? *text : std::string();
  auto holder = parse_lease(content);
  if (!holder || holder->birth == 0) return false;
  return session_process_ended(holder->pid, holder->birth);
}

void release_recovery_lease(const fs::path& session_dir) { ::unlink((session_dir / kLeaseFileName).c_str()); }

void remove_tree(const fs::path& dir) {
  std::error_code ec;
  // remove_all removes a link itself, never what it points to.
  fs::remove_all(dir, ec);
}

}  // namespace brindle::telemetry
