#pragma once
// Reading one journal: open it, read it bounded line by line with the proofs
// that the program never wrote it (journal_text.h), build its records, and
// the torn-tail rule's second look. The start, the history scan, the
// analysis, the undo and the outcome tally all read a journal through here;
// the import reads its lines through the same JournalLineReader and judges
// the first record by first_record_refusal.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/store/journal_record.h"

namespace brindle {

// The first-record proof, for the journal whose file name has the stem
// `stem` and whose first record has the kind `kind` (journal_record_kind):
// kJournalNotOpenedText filled when the program cannot have written that
// journal, else nullopt. The program opens a batch journal with a
// BatchBegin and an undo journal ("-undo-" in its stem) with an
// UndoBatchBegin, but a reader takes journals whose opening record is lost or
// misplaced (an UndoBatchBegin after other records is accepted), so only a
// record of the other kind of journal is a proof: an undo record opening a
// batch journal, a batch record opening an undo journal. The reader here and
// the history import both judge by this.
std::optional<std::string> first_record_refusal(std::string_view stem, std::string_view kind);

// How a reading ended, for the torn-tail rule (read_journal_settled), besides
// its records.
struct JournalReading {
  std::vector<uint64_t> corrupt_lines;  // 1-based (blank lines numbered too), ascending; a blank line is never listed
  uint64_t bytes_read = 0;
  uint64_t line_count = 0;    // the number of the last line
  bool unterminated = false;  // no line feed after the last line
};

// What a reading does besides reading, each part optional:
// - `opened` is told the file's status once it is open and before a byte of
//   it is read (a budget is charged from there, so the charge follows the
//   file that is read, whatever was at its path before); an error ends the
//   reading with that error, unchanged;
// - `record` takes each record in file order as its line is read, so that
//   what the reading keeps is the caller's choice; false ends the reading
//   there, and what was read so far stands;
// - `stopped` is asked before each line; true ends the reading with
//   ErrorCode::kCancelled and an empty text.
struct JournalVisit {
  std::function<Status(const struct stat&)> opened;
  std::function<bool(JournalRecord&&)> record;
  std::function<bool()> stopped;
};

// read_journal_file and read_journal_settled with the records handed to
// `visit` as they are read instead of kept; the same errors, and the
// corrupt lines as they would list them.
Result<JournalReading> visit_journal_file(const std::filesystem::path& path, const JournalVisit& visit);
Result<JournalReading> visit_journal_settled(const std::filesystem::path& path, const JournalVisit& visit);

struct ParsedJournal {
  std::vector<JournalRecord> records;   // lines that parsed, file order
  std::vector<uint64_t> corrupt_lines;  // 1-based (blank lines numbered too), ascending; a blank line is never listed
  // How the text read ends, for the torn-tail rule (read_journal_settled).
  uint64_t bytes_read = 0;
  uint64_t line_count = 0;       // the number of the last line
  bool unterminated = false;     // no line feed after the last line
};

// Reads the whole file through JournalLineReader, building each line's
// record as it is read: what it holds at once is the records and one line.
// Fails with "读取日志失败: {}" when it cannot be read or proves never
// written by the program: JournalLineReader's proofs (invalid UTF-8 among
// them), or a first non-blank line that parses to a record
// first_record_refusal refuses for the file's stem. A proof carries
// ErrorCode::kCorrupt and stops the reading there; a read error is never
// one. A line that does not parse is only counted, and is no proof; nor is a
// last line torn inside a character (JournalLineReader::torn_character),
// which counts as one that does not parse.
Result<ParsedJournal> read_journal_file(const std::filesystem::path& path);

// read_journal_file, except that a torn tail is not counted as a damaged
// line: a last line that does not parse and has no line feed after it, one
// that ends inside a character included. The writer puts a line and its
// line feed down in one write and goes on only after that line is synced,
// so such a tail is the record a run was writing when it stopped (a crash, a
// power cut): the step it would announce never happened, and the journal
// reads exactly as if the write had not begun.
// A damaged line anywhere else, or one ended by a line feed, still counts.
// Such a tail is looked at once more, its last byte alone (the file is not
// read again): if the file has changed size meanwhile, the line is no longer
// the tail and counts. Error: either look fails ("读取日志失败: {}"); a
// failed look is never taken for a verdict on the journal.
Result<ParsedJournal> read_journal_settled(const std::filesystem::path& path);
// The same, with `opened` told the file's status as JournalVisit's is.
Result<ParsedJournal> read_journal_settled(const std::filesystem::path& path,
                                           const std::function<Status(const struct stat&)>& opened);

// Whether a failure of read_journal_file or read_journal_settled (its code
// and text) is a proof that the program never wrote the file
// (ErrorCode::kCorrupt): then the proof's own text, without the
// "读取日志失败: " prefix, as the import reports it; nullopt for any other
// failure (a read error is never a verdict).
std::optional<std::string> journal_refusal(ErrorCode code, const std::string& text);

// Damaged line numbers as the messages show them: "[3, 7]".
std::string format_line_list(const std::vector<uint64_t>& lines);

// Test seam: the looks read_journal_settled takes of a journal, and a hook
// run right before each. The hook answers an errno to fail the look with, or
// 0 to let the real look run (after whatever the hook did to the file); an
// empty hook (the default) fails nothing. Process-wide.
enum class JournalLook { kRead, kEnd };
using JournalLookFault = std::function<int(const std::filesystem::path&, JournalLook)>;
void set_journal_look_fault_for_testing(JournalLookFault fault);

}  // namespace brindle
