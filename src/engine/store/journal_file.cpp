#include "engine/store/journal_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>

#include "common/app_dirs.h"
#include "common/fill_text.h"
#include "common/os_error.h"
#include "common/text.h"
#include "common/utf8.h"
#include "engine/store/journal_line_readers.h"
#include "engine/store/journal_text.h"
#include "engine/store/store_texts.h"

namespace brindle {
namespace {

namespace stt = store_texts;

constexpr std::string_view kJournalExtension = "jsonl";

// Position of the extension's dot, or npos when the name has no extension
// (".." has none either: its last '.' is not an extension's).
size_t extension_dot(std::string_view name) {
  if (name == "..") return std::string_view::npos;
  const size_t dot = name.rfind('.');
  return dot == 0 ? std::string_view::npos : dot;
}

// A journal is only as durable as every name on its path, and a folder's
// name is durable only once the folder above it is synced. The folders on
// the path may have been made moments ago without that (by this call, by the
// history import or by the history list), so each folder above the journal
// folder is synced, up to the file system's root. A folder this user may not open was
// not made by this program and is passed over. -1 with errno set on failure.
int sync_folders_above(JournalIo& io, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) {
    errno = ec.value();
    return -1;
  }
  if (!p.has_filename()) p = p.parent_path();  // a trailing '/'
  while (p.has_relative_path()) {
    p = p.parent_path();
    UniqueFd fd(io.open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fd) {
      if (errno == EACCES || errno == EPERM) continue;
      return -1;
    }
    if (io.sync_dir(fd.get()) != 0) return -1;
  }
  return 0;
}

std::atomic<uint64_t> journal_writes{0};

// Raises journal_writes when the write it guards has returned, on every path.
struct CountWrite {
  CountWrite() = default;
  CountWrite(const CountWrite&) = delete;
  CountWrite& operator=(const CountWrite&) = delete;
  ~CountWrite() { journal_writes.fetch_add(1, std::memory_order_seq_cst); }
};

}  // namespace

uint64_t journal_write_generation() { return journal_writes.load(std::memory_order_seq_cst); }

int JournalIo::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t JournalIo::write(int fd, const void* data, size_t len) { return ::write(fd, data, len); }
int JournalIo::sync_file(int fd) { return ::fdatasync(fd); }
int JournalIo::sync_dir(int dir_fd) { return ::fsync(dir_fd); }

std::string journal_file_name(std::string_view id) {
  std::string name(id);
  name += '.';
  name += kJournalExtension;
  return name;
}

bool has_journal_extension(std::string_view file_name) {
  const size_t dot = extension_dot(file_name);
  return dot != std::string_view::npos && file_name.substr(dot + 1) == kJournalExtension;
}

std::string_view journal_name_stem(std::string_view file_name) {
  return file_name.substr(0, extension_dot(file_name));
}

JournalIo& default_journal_io() {
  static JournalIo io;
  return io;
}

Result<std::filesystem::path> journal_dir() {
  Result<std::filesystem::path> base = roaming_app_dir();
  if (!base.ok()) return err(stt::kNoAppDir);
  return *base / kJournalDirName;
}

Result<JournalWriter> create_batch_journal(const std::filesystem::path& dir, std::string_view id,
                                           const JournalOptions& options) {
  // The id becomes a file name: only a plain stem may ever reach the disk.
  const std::string file_name = journal_file_name(id);
  if (Status s = check_journal_name(file_name); !s.ok()) return std::move(s).take_error();
  const CountWrite counted;

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(os_error_text(ec.value()));

  Result<HistoryDb> db = open_history_db(dir, options.history);
  if (!db.ok()) return err(fill_text(stt::kHistoryInitFailed, db.error()));

  JournalWriter w;
  w.io = options.io ? options.io : &default_journal_io();
  w.path = dir / file_name;
  // O_EXCL: an existing journal is never truncated or appended to by a new
  // writer. O_APPEND: every write lands at the current end.
  w.file = UniqueFd(w.io->open(w.path.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!w.file) return err(os_error_text(errno));  // db closes with its owner
  w.db = std::move(*db);

  // The new name must survive a power cut as well as the lines in it will.
  UniqueFd dir_fd(w.io->open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir_fd || w.io->sync_dir(dir_fd.get()) != 0 || sync_folders_above(*w.io, dir) != 0) {
    const int e = errno;
    close_batch_journal(w);
    return err(os_error_text(e));
  }
  return w;
}

Status append_journal_record(JournalWriter& w, const JournalRecord& record) {
  // After a failed write or sync the file's tail is unknown (part of a line,
  // or data the kernel has dropped); appending more would glue records
  // together or give later lines wrong numbers. The writer stays failed.
  if (!w.broken.empty()) return err(w.broken);
  const CountWrite counted;
  std::string line = serialize_journal_record(record);
  line.push_back('\n');

  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = w.io->write(w.file.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      w.broken = os_error_text(errno);
      return err(w.broken);
    }
    if (n == 0) {
      w.broken = stt::kWriteZero;
      return err(w.broken);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (w.io->sync_file(w.file.get()) != 0) {
    w.broken = os_error_text(errno);
    return err(w.broken);
  }
  ++w.lines_written;

  const std::string name = w.path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return err(stt::kBadFileName);
  if (Status s = mirror_in_transaction(w.db, name, w.lines_written, record); !s.ok()) {
    return err(format_mirror_error(s.error()));
  }
  return ok_status();
}

void close_batch_journal(JournalWriter& w) {
  w.file.reset();
  w.db.close();
}

}  // namespace brindle
