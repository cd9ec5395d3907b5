#include "engine/store/journal_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

struct ReadSeam {
  uint64_t max_bytes = kMaxJournalBytes;
  std::function<void()> between_reads;
};
ReadSeam read_seam;

std::string too_large(uint64_t size, uint64_t bound) {
  return fill_text(kJournalTooLargeText, std::to_string(size), std::to_string(bound));
}

}  // namespace

ScopedJournalReadSeam::ScopedJournalReadSeam(uint64_t max_bytes, std::function<void()> between_reads) {
  read_seam = ReadSeam{max_bytes, std::move(between_reads)};
}

ScopedJournalReadSeam::~ScopedJournalReadSeam() { read_seam = ReadSeam{}; }

JournalReadCounts journal_read_counts() {
  return JournalReadCounts{files_read.load(std::memory_order_relaxed), bytes_read.load(std::memory_order_relaxed)};
}

Result<OpenedJournalFile> open_journal_file(const std::filesystem::path& path) {
  OpenedJournalFile j;
  j.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!j.fd) return err(os_error_text(errno));
  if (::fstat(j.fd.get(), &j.status) != 0) return err(os_error_text(errno));
  if (S_ISDIR(j.status.st_mode)) return err(os_error_text(EISDIR));
  if (!S_ISREG(j.status.st_mode)) return err(os_error_text(EINVAL));
  const auto size = static_cast<uint64_t>(j.status.st_size);
  if (size > read_seam.max_bytes) return err(too_large(size, read_seam.max_bytes));
  return j;
}

namespace {

// read_journal_bytes; `taken` gets the bytes read, refused or not.
Result<std::string> read_counted(const OpenedJournalFile& journal, uint64_t& taken) {
  const uint64_t bound = read_seam.max_bytes;
  std::string text;
  text.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(journal.status.st_size), bound + 1)));
  const int e = read_bounded(journal.fd.get(), static_cast<size_t>(bound), text, read_seam.between_reads);
  taken = text.size();
  if (e == EFBIG) {
    // The file grew past the bound after it was opened: say how large it
    // is now, or at least what was read of it.
    struct stat now {};
    uint64_t seen = text.size();
    if (::fstat(journal.fd.get(), &now) == 0) seen = std::max(seen, static_cast<uint64_t>(now.st_size));
    return err(too_large(seen, bound));
  }
  if (e != 0) return err(os_error_text(e));
  return text;
}

}  // namespace

Result<std::string> read_journal_bytes(const OpenedJournalFile& journal) {
  uint64_t taken = 0;
  return read_counted(journal, taken);
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  Result<OpenedJournalFile> journal = open_journal_file(path);
  if (!journal) return std::move(journal).take_error();
  files_read.fetch_add(1, std::memory_order_relaxed);
  uint64_t taken = 0;
  Result<std::string> text = read_counted(*journal, taken);
  bytes_read.fetch_add(taken, std::memory_order_relaxed);
  if (!text) return text;
  if (!is_valid_utf8(*text)) return err(kInvalidUtf8Text);
  return text;
}

Result<uint64_t> count_journal_lines(std::string_view text) {
  uint64_t lines = 0;
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) ++lines;
  if (!text.empty() && text.back() != '\n') ++lines;
  if (lines > kMaxJournalLines)
    return err(fill_text(kJournalTooManyLinesText, std::to_string(lines), std::to_string(kMaxJournalLines)));
  return lines;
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
