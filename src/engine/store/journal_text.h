#pragma once
// Internal: the bounds of a journal and its bounded reading, line by line,
// shared by the journal reader (journal_reader.h) and the history import.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace brindle {

inline constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";
// The size found, then the bound.
inline constexpr const char* kJournalTooLargeText = "文件大小 {} 字节，超过日志上限 {} 字节，未读取";
// The number of the line past the bound (reading stops there, so the file
// holds at least that many), then the bound.
inline constexpr const char* kJournalTooManyLinesText = "文件共 {} 行，超过日志上限 {} 行，未解析";
// The line's number, then the bound.
inline constexpr const char* kJournalLineTooLongText = "文件第 {} 行超过日志行上限 {} 字节，未解析";
// The first record's kind.
inline constexpr const char* kJournalNotOpenedText = "文件首条记录为 {}，不是日志的开篇记录，未解析";
// The strict line reader's message for a line it does not parse; the bound.
inline constexpr const char* kLineTooLongMessage = "line longer than the longest record ({} bytes)";

// What one record of the program can hold, escaped: a path of at most 4,095
// bytes and names of at most 255 bytes, every byte written as \u00XX (six
// bytes) at worst, besides at most 1 KiB of keys, ids, numbers, digests and
// fixed text. A failure text (ItemFailed's error) is the program's own text
// around what the system said, and can hold the folder's whole path and a
// name: at most a path, a name and 1 KiB.
inline constexpr uint64_t kMaxJournalPathBytes = 6 * 4095;
inline constexpr uint64_t kMaxJournalNameBytes = 6 * 255;
inline constexpr uint64_t kMaxJournalFixedBytes = 1024;
inline constexpr uint64_t kMaxJournalFailureBytes =
    kMaxJournalPathBytes + kMaxJournalNameBytes + kMaxJournalFixedBytes;

// The longest record: an ItemFailed (two names and a failure text). A Begin
// holds a path and two names; every other record a path or three names at
// most.
inline constexpr uint64_t kMaxJournalRecordBytes =
    2 * kMaxJournalNameBytes + kMaxJournalFailureBytes + kMaxJournalFixedBytes;
static_assert(kMaxJournalRecordBytes >= kMaxJournalPathBytes + 2 * kMaxJournalNameBytes + kMaxJournalFixedBytes);

// The most one item adds to its journals: in the batch journal a Begin and
// at most three more records (a Renamed and an ItemDone of two names each,
// an ItemFailed), and in the undo journals that put it back an UndoBegin, an
// UndoRenamed and an UndoItemDone (two names each).
inline constexpr uint64_t kMaxJournalItemBytes =
    (kMaxJournalPathBytes + 2 * kMaxJournalNameBytes + kMaxJournalFixedBytes) +
    2 * (2 * kMaxJournalNameBytes + kMaxJournalFixedBytes) + kMaxJournalRecordBytes +
    3 * (2 * kMaxJournalNameBytes + kMaxJournalFixedBytes);

// The largest journal file any reader takes in: a batch has at most 2,000
// items, and the four records that open and close its journal and its undo
// journal hold a path at most. Every figure above is already the worst case
// of every field at once, so the bound is that total and half as much again
// (not twice: what a reading may hold grows with it), and a file above it
// was never written by this program and is passed over as damaged without
// being read.
inline constexpr uint64_t kMaxJournalBatchBytes =
    2000 * kMaxJournalItemBytes + 4 * (kMaxJournalPathBytes + kMaxJournalFixedBytes);
inline constexpr uint64_t kMaxJournalBytes = kMaxJournalBatchBytes + kMaxJournalBatchBytes / 2;

// The longest line any reader takes in: twice the longest record, so a
// longer line was never written by this program: it is not parsed, and a
// file holding one is refused once the line is seen.
inline constexpr uint64_t kMaxJournalLineBytes = 2 * kMaxJournalRecordBytes;

// The most lines any reader parses from one journal, so that what a reading
// builds is bounded by what a batch can write, not by how many of the
// shortest records fit under kMaxJournalBytes (some 4 million, a gigabyte of
// records). Per item: a Begin and at most three more records (Renamed,
// ItemDone, ItemFailed) in the batch journal, and an UndoBegin, an
// UndoRenamed and an UndoItemDone in the undo journals that put it back; the
// four records that open and close the two journals come once. The bound is
// twice the total of a batch of 2,000 items and its undo, so a file with
// more lines was never written by this program: it is refused at the line
// past the bound, without reading the rest.
inline constexpr uint64_t kMaxJournalRecordsPerItem = 4 + 3;
inline constexpr uint64_t kMaxJournalLines = 2 * (2000 * kMaxJournalRecordsPerItem + 4);

// What the journal readers (JournalLineReader, look_at_journal_end) have
// taken in since the process started: the files they began to read and the
// bytes they read, for the readers of journal_reader.h, and apart from those
// for the history import. Only for tests and benchmarks that must show how
// much a step reads.
struct JournalReadCounts {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t import_files = 0;
  uint64_t import_bytes = 0;
};
JournalReadCounts journal_read_counts();

// Whose reading a JournalLineReader is, for JournalReadCounts.
enum class JournalReadFor { kRecords, kImport };

// A journal open for reading, with the status it had when opened.
struct OpenedJournalFile {
  UniqueFd fd;
  struct stat status {};
};

// Opens a journal without following a link (a FIFO never blocks), and
// refuses anything but a regular file of at most kMaxJournalBytes. Errors
// are the system's error text or kJournalTooLargeText (ErrorCode::kTooLarge).
Result<OpenedJournalFile> open_journal_file(const std::filesystem::path& path);

// Reads a journal opened by open_journal_file from its offset, in chunks of
// at most 64 KiB, and hands out its lines one at a time, cut by the rule of
// split_journal_lines. What it holds at once is one line and one chunk,
// whatever the file holds; it reads at most kMaxJournalBytes + 1 bytes,
// whatever the file grows to meanwhile, and stops at the first proof that
// the program never wrote the file:
// - line kMaxJournalLines + 1: kJournalTooManyLinesText with that number;
// - a line, with or without its line feed, longer than kMaxJournalLineBytes:
//   kJournalLineTooLongText, as soon as that many bytes of it are read.
// - a line that is not UTF-8 (as for the whole file: a line feed is never
//   inside a character): kInvalidUtf8Text. The one exception is the torn
//   character below.
// All three carry ErrorCode::kCorrupt, and nothing after them is read. Other
// errors: the system's error text; kJournalTooLargeText (kTooLarge) with the
// size it saw when more came than the bound. After an error every call
// answers the same error.
//
// A last line without a line feed whose only fault is a character cut short
// at its very end is handed out as it is, with torn_character() set: a
// crash during an append cuts the record wherever it falls, inside a
// character too, and such a tail is judged like any other torn tail (it
// does not parse). An invalid byte anywhere else still refuses the file.
class JournalLineReader {
 public:
  // `copy`, when given, gets every byte read, in order (the import hashes
  // and keeps what it checked).
  explicit JournalLineReader(const OpenedJournalFile& journal, std::string* copy = nullptr,
                             JournalReadFor reader = JournalReadFor::kRecords);

  // The next line, valid until the next call; nullopt after the last one.
  Result<std::optional<std::string_view>> next();

  uint64_t bytes_read() const { return bytes_read_; }
  // The number of the last line handed out.
  uint64_t line_count() const { return line_count_; }
  // The last line handed out had no line feed after it (the end of the file).
  bool unterminated() const { return unterminated_; }
  // The last line handed out is unterminated and ends in a character cut
  // short (see above): it is not UTF-8.
  bool torn_character() const { return torn_character_; }
  // The last line handed out as it was read, its line feed (and a carriage
  // return before it) included; valid until the next call.
  std::string_view raw() const { return raw_; }

 private:
  // Keeps the error for every later call, and lets go of the buffer.
  Error fail(ErrorCode code, std::string text);
  // Reads one chunk; false at the end of the file. An error is kept in error_.
  bool read_chunk();

  int fd_;
  std::string* copy_;
  JournalReadFor for_;
  std::string buf_;         // unread bytes start at pos_
  size_t pos_ = 0;
  size_t searched_ = 0;     // bytes from pos_ on already known to hold no line feed
  uint64_t bytes_read_ = 0;
  uint64_t line_count_ = 0;
  bool unterminated_ = false;
  bool torn_character_ = false;
  std::string_view raw_;
  bool at_end_ = false;
  std::optional<Error> error_;
};

// A seam for tests of the bound: while one lives, every journal read takes
// `max_bytes` for kMaxJournalBytes and runs `between_reads` after each read
// that took bytes (to grow the file meanwhile); `read_fault`, when given, is
// asked before each read(2) of JournalLineReader and answers an errno to
// fail that read with, or 0 to let it run. Not for concurrent use: the test
// installs it while no journal is being read.
class ScopedJournalReadSeam {
 public:
  ScopedJournalReadSeam(uint64_t max_bytes, std::function<void()> between_reads,
                        std::function<int()> read_fault = {});
  ~ScopedJournalReadSeam();
  ScopedJournalReadSeam(const ScopedJournalReadSeam&) = delete;
  ScopedJournalReadSeam& operator=(const ScopedJournalReadSeam&) = delete;
};

// One look at the end of a journal already read, for the torn-tail rule: its
// size now and its last byte (none for an empty file). Reads that one byte
// (counted in journal_read_counts), whatever the file's size. Errors are the
// system's error text; links are not followed and a FIFO never blocks.
struct JournalEnd {
  uint64_t size = 0;
  std::optional<char> last_byte;
};
Result<JournalEnd> look_at_journal_end(const std::filesystem::path& path);

// Splits at '\n', removing a '\r' right before it; a non-empty remainder after
// the last '\n' is a line too. Line i of the result has number i + 1.
std::vector<std::string_view> split_journal_lines(std::string_view text);

}  // namespace brindle
