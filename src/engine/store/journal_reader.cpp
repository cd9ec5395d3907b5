/*
 * Reads a journal file line by line, handing parsed records to a callback and collecting the
 * numbers of lines that hold none. The core loop tries the written-form reader first, then the
 * strict one, and holds the first record against the file's name. The settled variant looks at the
 * file's end a second time to decide whether an unfinished last line counts as corrupt, and thin
 * wrappers gather the records in a vector. Failures share one message text, from which a refusal's
 * reason can be cut out again. The test fault hook is process-wide state behind a mutex.
 */
#include "engine/store/journal_reader.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

template <class T>
Error read_failed(const Result<T>& why) { return err(why.code(), fill_text(stt::kReadLogFailed, why.error())); }

std::mutex look_fault_mu;
JournalLookFault look_fault;

// Gives 0 for no fault, otherwise an OS error number. The hook runs with the mutex held, so it
// must not set a new hook itself: that would deadlock.
int injected_fault(const std::filesystem::path& path, JournalLook look) {
  std::lock_guard<std::mutex> lock(look_fault_mu);
  return look_fault ? look_fault(path, look) : 0;
}

}  // namespace

std::optional<std::string> first_record_refusal(std::string_view stem, std::string_view kind) {
  // Every undo record's tag, and no other, begins so (journal_record_desc.h).
  const bool undo_record = kind.starts_with("undo_");
  // The folder's rule for an undo journal's name (undo_journal_owners):
  // "-undo-" somewhere in the stem.
  const bool undo_journal = stem.find("-undo-") != std::string_view::npos;
  // Equal flags mean name and record agree, whether both say undo or neither does. A "-undo-" stem
  // with an ordinary first record is refused, and so is the reverse.
  if (undo_record == undo_journal) return std::nullopt;
  return fill_text(kJournalNotOpenedText, std::string(kind));
}

Result<JournalReading> visit_journal_file(const std::filesystem::path& path, const JournalVisit& visit) {
  Result<OpenedJournalFile> opened = open_journal_file(path);
  if (!opened) return read_failed(opened);
  // Runs before any line is read. Its error goes back unwrapped, so it lacks the prefix
  // journal_refusal looks for.
  if (visit.opened) {
    if (Status s = visit.opened(opened->status); !s) return std::move(s).take_error();
  }
  const std::string stem = path.stem().string();
  JournalLineReader lines(*opened);
  JournalReading out;
  bool first = true;
  for (;;) {
    if (visit.stopped && visit.stopped()) return err(ErrorCode::kCancelled, "");
    Result<std::optional<std::string_view>> line = lines.next();
    if (!line) return read_failed(line);
    if (!*line) break;
    if (lines.torn_character()) {
      // Not UTF-8, so no record; a torn character is no character, so the
      // line is blank when what comes before it is.
      const std::string_view torn = **line;
      // Two spaces followed by the first byte of a three-byte character leave two spaces once the
      // tail is cut, so that line is not reported.
      if (!is_blank(torn.substr(0, torn.size() - cut_utf8_tail_length(torn)))) {
        out.corrupt_lines.push_back(lines.line_count());
      }
      continue;
    }
    if (is_blank(**line)) continue;
    // parse_journal_line's own order, without moving the record once more;
    // the reader has checked the line's UTF-8.
    std::optional<JournalRecord> rec = parse_written_journal_line(**line, LineUtf8::kChecked);
    if (!rec) {
      // The strict reader's message is dropped here; only its verdict counts.
      if (Result<JournalRecord> strict = parse_journal_line_strict(**line); strict.ok()) rec = std::move(*strict);
    }
    if (!rec) {
      out.corrupt_lines.push_back(lines.line_count());
    } else {
      if (first) {
        // Checked before the visitor gets the record, so a refused journal delivers no records at
        // all.
        if (std::optional<std::string> proof = first_record_refusal(stem, journal_record_kind(*rec))) {
          return err(ErrorCode::kCorrupt, fill_text(stt::kReadLogFailed, *proof));
        }
      }
      // A visitor returning false ends the reading early but successfully, with the totals as they
      // stand.
      if (visit.record && !visit.record(std::move(*rec))) break;
    }
    // A corrupt line clears this too, so a record after it is not held against the name; blank
    // lines leave it set.
    first = false;
  }
  out.bytes_read = lines.bytes_read();
  out.line_count = lines.line_count();
  out.unterminated = lines.unterminated();
  return out;
}

namespace {

// The records a visit keeps, with how the reading ended.
ParsedJournal parsed_from(JournalReading&& reading, std::vector<JournalRecord>&& records) {
  ParsedJournal out;
  out.records = std::move(records);
  out.corrupt_lines = std::move(reading.corrupt_lines);
  out.bytes_read = reading.bytes_read;
  out.line_count = reading.line_count;
  out.unterminated = reading.unterminated;
  return out;
}

}  // namespace

Result<ParsedJournal> read_journal_file(const std::filesystem::path& path) {
  std::vector<JournalRecord> records;
  Result<JournalReading> read = visit_journal_file(path, JournalVisit{{}, [&](JournalRecord&& r) {
                                                                          records.push_back(std::move(r));
                                                                          return true;
                                                                        }, {}});
  if (!read) return std::move(read).take_error();
  return parsed_from(std::move(*read), std::move(records));
}

std::optional<std::string> journal_refusal(ErrorCode code, const std::string& text) {
  if (code != ErrorCode::kCorrupt) return std::nullopt;
  // Filling in an empty reason yields the bare prefix, which works only while the reason comes
  // last in kReadLogFailed.
  const std::string prefix = fill_text(stt::kReadLogFailed, "");
  if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return text.substr(prefix.size());
}

std::string format_line_list(const std::vector<uint64_t>& lines) {
  std::string out = "[";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(lines[i]);
  }
  out += ']';
  return out;
}

void set_journal_look_fault_for_testing(JournalLookFault fault) {
  std::lock_guard<std::mutex> lock(look_fault_mu);
  look_fault = std::move(fault);
}

Result<JournalReading> visit_journal_settled(const std::filesystem::path& path, const JournalVisit& visit) {
  if (const int e = injected_fault(path, JournalLook::kRead)) return err(fill_text(stt::kReadLogFailed, os_error_text(e)));
  Result<JournalReading> read = visit_journal_file(path, visit);
  // Only a corrupt last line without its newline needs the second look; any other outcome is
  // final.
  if (!read || read->corrupt_lines.empty() || !read->unterminated || read->corrupt_lines.back() != read->line_count) {
    return read;
  }
  if (const int e = injected_fault(path, JournalLook::kEnd)) return err(fill_text(stt::kReadLogFailed, os_error_text(e)));
  Result<JournalEnd> end = look_at_journal_end(path);
  if (!end) return err(fill_text(stt::kReadLogFailed, end.error()));
  // With 500 bytes read, the line is forgiven if the file still has 500 bytes and does not end in
  // a newline; at 520 bytes it stays listed. The unterminated flag remains set either way.
  if (end->size == read->bytes_read && end->last_byte && *end->last_byte != '\n') read->corrupt_lines.pop_back();
  return read;
}

Result<ParsedJournal> read_journal_settled(const std::filesystem::path& path,
                                           const std::function<Status(const struct stat&)>& opened) {
  std::vector<JournalRecord> records;
  Result<JournalReading> read = visit_journal_settled(path, JournalVisit{opened, [&](JournalRecord&& r) {
                                                                            records.push_back(std::move(r));
                                                                            return true;
                                                                          }, {}});
  if (!read) return std::move(read).take_error();
  return parsed_from(std::move(*read), std::move(records));
}

Result<ParsedJournal> read_journal_settled(const std::filesystem::path& path) { return read_journal_settled(path, {}); }

}  // namespace brindle
