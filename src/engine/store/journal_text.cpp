/*
 * Opens journals and cuts them into lines under fixed limits on file size, line length and line
 * count. A file is opened and checked first, then JournalLineReader pulls chunks into one buffer
 * and hands out views into it, refilling only when no full line is left. The first error is kept
 * and ends the reading for good. Process-wide counters record what was read, and a process-wide
 * seam lets tests lower the size bound or inject read faults.
 */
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

namespace brindle {
namespace {

// Independent tallies, so relaxed order is enough; a snapshot taken during a read may show a file
// counted before its bytes.
std::atomic<uint64_t> total_files_read{0};
std::atomic<uint64_t> total_bytes_read{0};
std::atomic<uint64_t> import_files_read{0};
std::atomic<uint64_t> import_bytes_read{0};

struct ReadSeam {
  uint64_t max_bytes = kMaxJournalBytes;
  std::function<void()> between_reads;
  std::function<int()> read_fault;
};
ReadSeam read_seam;

std::string too_large(uint64_t size, uint64_t bound) {
  return fill_text(kJournalTooLargeText, std::to_string(size), std::to_string(bound));
}

}  // namespace

ScopedJournalReadSeam::ScopedJournalReadSeam(uint64_t max_bytes, std::function<void()> between_reads,
                                             std::function<int()> read_fault) {
  read_seam = ReadSeam{max_bytes, std::move(between_reads), std::move(read_fault)};
}

// Puts back the defaults, not an earlier seam, so seams must not be nested.
ScopedJournalReadSeam::~ScopedJournalReadSeam() { read_seam = ReadSeam{}; }

JournalReadCounts journal_read_counts() {
  return JournalReadCounts{total_files_read.load(std::memory_order_relaxed),
                           total_bytes_read.load(std::memory_order_relaxed),
                           import_files_read.load(std::memory_order_relaxed),
                           import_bytes_read.load(std::memory_order_relaxed)};
}

Result<OpenedJournalFile> open_journal_file(const std::filesystem::path& path) {
  OpenedJournalFile j;
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer. The type and size checks below use
  // fstat on this descriptor, so they judge the file actually opened even if the path is replaced
  // meanwhile.
  j.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!j.fd) return err(os_error_text(errno));
  if (::fstat(j.fd.get(), &j.status) != 0) return err(os_error_text(errno));
  if (S_ISDIR(j.status.st_mode)) return err(os_error_text(EISDIR));
  if (!S_ISREG(j.status.st_mode)) return err(os_error_text(EINVAL));
  const auto size = static_cast<uint64_t>(j.status.st_size);
  if (size > read_seam.max_bytes) return err(ErrorCode::kTooLarge, too_large(size, read_seam.max_bytes));
  return j;
}

// Counts the file on construction, even if no line is ever asked for.
JournalLineReader::JournalLineReader(const OpenedJournalFile& journal, std::string* copy, JournalReadFor reader)
    : fd_(journal.fd.get()), copy_(copy), for_(reader) {
  (for_ == JournalReadFor::kImport ? import_files_read : total_files_read).fetch_add(1, std::memory_order_relaxed);
}

// Freeing the buffer ends the life of every view handed out before, raw() included.
Error JournalLineReader::fail(ErrorCode code, std::string text) {
  error_ = Error{code, std::move(text)};
  buf_ = std::string();
  return *error_;
}

bool JournalLineReader::read_chunk() {
  const uint64_t bound = read_seam.max_bytes;
  // Never asks for more than one byte past the bound: that byte is enough to
  // know the file went past it, however fast it grows meanwhile.
  constexpr size_t kChunk = 65536;
  // With a bound of 100 and 40 bytes read, room is 60 and 61 bytes are asked for; at exactly 100
  // read, 1 byte is still asked for, to tell a full file from one that grew. The comparison keeps
  // the unsigned subtraction from wrapping.
  const uint64_t room = bytes_read_ < bound ? bound - bytes_read_ : 0;
  const size_t want = room < kChunk ? static_cast<size_t>(room) + 1 : kChunk;
  // Dropping the consumed prefix moves the bytes, which is why a line is valid only until the next
  // call. searched_ counts from pos_, so it stays right.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t had = buf_.size();
  buf_.resize(had + want);
  ssize_t n = 0;
  // An injected errno takes the same path as a failed read(2).
  if (const int e = read_seam.read_fault ? read_seam.read_fault() : 0; e != 0) {
    errno = e;
    n = -1;
  } else {
    do {
      n = ::read(fd_, buf_.data() + had, want);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) {
    const int e = errno;
    buf_.resize(had);
    fail(ErrorCode::kIo, os_error_text(e));
    return false;
  }
  buf_.resize(had + static_cast<size_t>(n));
  // End of file also returns false; next() tells it from a failure by error_ being empty.
  if (n == 0) return false;
  bytes_read_ += static_cast<uint64_t>(n);
  (for_ == JournalReadFor::kImport ? import_bytes_read : total_bytes_read)
      .fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  if (copy_ != nullptr) copy_->append(buf_, had, static_cast<size_t>(n));
  if (bytes_read_ > bound) {
    // The file grew past the bound after it was opened: say how large it is
    // now, or at least what was read of it.
    struct stat now {};
    // The file may have shrunk again or fstat may fail, so the size reported is never below what
    // was read.
    uint64_t seen = bytes_read_;
    if (::fstat(fd_, &now) == 0) seen = std::max(seen, static_cast<uint64_t>(now.st_size));
    fail(ErrorCode::kTooLarge, too_large(seen, bound));
    return false;
  }
  if (read_seam.between_reads) read_seam.between_reads();
  return true;
}

Result<std::optional<std::string_view>> JournalLineReader::next() {
  if (error_) return *error_;
  for (;;) {
    const std::string_view rest = std::string_view(buf_).substr(pos_);
    // Resuming at searched_ scans each byte of a long line once, however many chunks it spans.
    const size_t nl = rest.find('\n', searched_);
    const size_t length = nl != std::string_view::npos ? nl : rest.size();
    // Checked before reading more, so a line without a line feed cannot grow the buffer without
    // limit. The length leaves out the line feed but counts a carriage return.
    if (length > kMaxJournalLineBytes) {
      return fail(ErrorCode::kCorrupt, fill_text(kJournalLineTooLongText, std::to_string(line_count_ + 1),
                                                 std::to_string(kMaxJournalLineBytes)));
    }
    if (nl == std::string_view::npos && !at_end_) {
      searched_ = rest.size();
      if (!read_chunk()) {
        if (error_) return *error_;
        at_end_ = true;
      }
      // Goes round again even at the end of the file, so that leftover bytes are handed out as an
      // unterminated last line.
      continue;
    }
    // A file ending in a line feed gives no extra empty line, and an empty file gives none.
    if (nl == std::string_view::npos && rest.empty()) return std::optional<std::string_view>();
    // Reached only when another line exists, so a file of exactly kMaxJournalLines (28,008)
    // passes.
    if (line_count_ == kMaxJournalLines) {
      return fail(ErrorCode::kCorrupt, fill_text(kJournalTooManyLinesText, std::to_string(kMaxJournalLines + 1),
                                                 std::to_string(kMaxJournalLines)));
    }
    ++line_count_;
    unterminated_ = nl == std::string_view::npos;
    raw_ = rest.substr(0, unterminated_ ? length : length + 1);
    std::string_view line = rest.substr(0, length);
    // Only the position moves; the bytes stay in the buffer, so `line` and raw_ remain valid after
    // the return.
    pos_ += raw_.size();
    searched_ = 0;
    if (!unterminated_ && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    torn_character_ = false;
    if (!is_valid_utf8(line)) {
      // A crash cuts the record being appended anywhere, inside a character
      // too: that is a torn tail, not a file the program never wrote.
      const size_t cut = unterminated_ ? cut_utf8_tail_length(line) : 0;
      // Everything before the cut must be valid by itself, so a bad byte earlier in the last line
      // still refuses the file.
      if (cut == 0 || !is_valid_utf8(line.substr(0, line.size() - cut))) {
        return fail(ErrorCode::kCorrupt, kInvalidUtf8Text);
      }
      torn_character_ = true;
    }
    return std::optional<std::string_view>(line);
  }
}

// The views point into `text`, which must outlive them. "a\r\n\nb" gives "a", "" and "b".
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
    // `end > start` keeps an empty line from looking at the byte before it, which for the first
    // line would lie outside the text.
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
  // Returns before the offset size - 1 could wrap.
  if (out.size == 0) return out;
  total_files_read.fetch_add(1, std::memory_order_relaxed);
  char c = 0;
  ssize_t n = 0;
  do {
    n = ::pread(fd.get(), &c, 1, static_cast<off_t>(out.size - 1));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return err(os_error_text(errno));
  total_bytes_read.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  // If the file shrank after the fstat, pread returns 0 and last_byte stays empty beside a nonzero
  // size.
  if (n == 1) out.last_byte = c;
  return out;
}

}  // namespace brindle
