#pragma once
// Internal: reading a journal file into memory and splitting it into lines,
// shared by the journal reader and the history import.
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
// The lines found, then the bound.
inline constexpr const char* kJournalTooManyLinesText = "文件共 {} 行，超过日志上限 {} 行，未解析";

// The largest journal file any reader takes in. No batch makes a larger one:
// a batch has at most 2,000 items, and the longest line of each record holds
// a path of at most 4,095 bytes and names of at most 255 bytes, every byte
// escaped as \u00XX (six bytes), besides at most 1 KiB of keys, ids,
// numbers, digests and fixed text (a failure text counts as one more name).
// Per item the batch journal holds a Begin (path and two names) and at most
// three more records (three names each), and the undo journals that put it
// back an UndoBegin, an UndoRenamed and an UndoItemDone (two names each); the
// four records that open and close the two journals hold a path at most. The
// bound is twice the total, so a file above it was never written by this
// program and is passed over as damaged without being read.
inline constexpr uint64_t kMaxJournalPathBytes = 6 * 4095;
inline constexpr uint64_t kMaxJournalNameBytes = 6 * 255;
inline constexpr uint64_t kMaxJournalItemBytes =
    (kMaxJournalPathBytes + 2 * kMaxJournalNameBytes + 1024) + 3 * (3 * kMaxJournalNameBytes + 1024) +
    3 * (2 * kMaxJournalNameBytes + 1024);
inline constexpr uint64_t kMaxJournalBytes =
    2 * (2000 * kMaxJournalItemBytes + 4 * (kMaxJournalPathBytes + 1024));

// The most lines any reader parses from one journal, so that what a reading
// builds is bounded by what a batch can write, not by how many of the
// shortest records fit under kMaxJournalBytes (some 4 million, a gigabyte of
// records). Per item: a Begin and at most three more records (Renamed,
// ItemDone, ItemFailed) in the batch journal, and an UndoBegin, an
// UndoRenamed and an UndoItemDone in the undo journals that put it back; the
// four records that open and close the two journals come once. As above, the
// bound is twice the total of a batch of 2,000 items and its undo, so a file
// with more lines was never written by this program: it is refused once its
// line feeds are counted, before any record is built.
inline constexpr uint64_t kMaxJournalRecordsPerItem = 4 + 3;
inline constexpr uint64_t kMaxJournalLines = 2 * (2000 * kMaxJournalRecordsPerItem + 4);

// What read_utf8_file has taken in since the process started: the files it
// opened and the bytes it read. Only for tests and benchmarks that must show
// how much a step reads.
struct JournalReadCounts {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
JournalReadCounts journal_read_counts();

// A journal open for reading, with the status it had when opened.
struct OpenedJournalFile {
  UniqueFd fd;
  struct stat status {};
};

// Opens a journal without following a link (a FIFO never blocks), and
// refuses anything but a regular file of at most kMaxJournalBytes. Errors
// are the system's error text or kJournalTooLargeText.
Result<OpenedJournalFile> open_journal_file(const std::filesystem::path& path);

// Reads the rest of a journal opened by open_journal_file: at most
// kMaxJournalBytes + 1 bytes, whatever the file grows to while it is read.
// Errors are the system's error text, or kJournalTooLargeText with the size
// it saw when more came than the bound.
Result<std::string> read_journal_bytes(const OpenedJournalFile& journal);

// The whole regular file as valid UTF-8 text: open_journal_file, then
// read_journal_bytes, then kInvalidUtf8Text for text that is not UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// A seam for tests of the bound: while one lives, every journal read takes
// `max_bytes` for kMaxJournalBytes and runs `between_reads` after each read
// that took bytes (to grow the file meanwhile). Not for concurrent use: the
// test installs it while no journal is being read.
class ScopedJournalReadSeam {
 public:
  ScopedJournalReadSeam(uint64_t max_bytes, std::function<void()> between_reads);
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

// The number of lines split_journal_lines gives for `text`, counted from its
// line feeds alone; kJournalTooManyLinesText when it is above
// kMaxJournalLines, so that no reader cuts a line or builds a record of such
// a file.
Result<uint64_t> count_journal_lines(std::string_view text);

// Splits at '\n', removing a '\r' right before it; a non-empty remainder after
// the last '\n' is a line too. Line i of the result has number i + 1.
std::vector<std::string_view> split_journal_lines(std::string_view text);

}  // namespace brindle
