#pragma once
// Internal: the two readers behind parse_journal_line, declared apart so that
// tests can hold one against the other.
#include <optional>
#include <string_view>

#include "common/result.h"
#include "engine/store/journal_record.h"

namespace brindle {

// The strict reader: every verdict and every message of parse_journal_line.
// A line longer than kMaxJournalLineBytes is not read: kLineTooLongMessage
// (ErrorCode::kCorrupt). What it builds of any other line is bounded by the
// line's length, however deep or long its members.
Result<JournalRecord> parse_journal_line_strict(std::string_view line);

// Whether the caller has checked already that the line is valid UTF-8, as
// JournalLineReader does for each line it hands out.
enum class LineUtf8 { kUnchecked, kChecked };

// Reads only the exact bytes serialize_journal_record writes (members in
// field order, no white space, plain decimal numbers, strings valid UTF-8
// without surrogate escapes) and gives nullopt for every other line, valid
// or not, without saying why.
// Invariant: whenever it gives a record, parse_journal_line_strict accepts the
// same line and gives an equal record. So a caller may try it first and fall
// back to the strict reader without changing any verdict or message.
std::optional<JournalRecord> parse_written_journal_line(std::string_view line,
                                                       LineUtf8 utf8 = LineUtf8::kUnchecked);

}  // namespace brindle
