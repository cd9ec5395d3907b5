#include "engine/store/journal_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/fill_text.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "platform/file_util.h"

namespace brindle {
namespace {

std::atomic<uint64_t> files_read{0};
std::atomic<uint64_t> bytes_read{0};

}  // namespace

JournalReadCounts journal_read_counts() {
  return JournalReadCounts{files_read.load(std::memory_order_relaxed), bytes_read.load(std::memory_order_relaxed)};
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(os_error_text(EINVAL));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > kMaxJournalBytes)
    return err(fill_text(kJournalTooLargeText, std::to_string(size), std::to_string(kMaxJournalBytes)));
  std::string text;
  text.reserve(static_cast<size_t>(size));
  files_read.fetch_add(1, std::memory_order_relaxed);
  const int e = read_all(fd.get(), text);
  bytes_read.fetch_add(text.size(), std::memory_order_relaxed);
  if (e != 0) return err(os_error_text(e));
  if (!is_valid_utf8(text)) return err(kInvalidUtf8Text);
  return text;
}

std::vector<std::string_view> split_journal_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

Result<JournalEnd> look_at_journal_end(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  JournalEnd out;
  out.size = static_cast<uint64_t>(st.st_size);
  if (out.size == 0) return out;
  files_read.fetch_add(1, std::memory_order_relaxed);
  char c = 0;
  ssize_t n = 0;
  do {
    n = ::pread(fd.get(), &c, 1, static_cast<off_t>(out.size - 1));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return err(os_error_text(errno));
  bytes_read.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  if (n == 1) out.last_byte = c;
  return out;
}

}  // namespace brindle
