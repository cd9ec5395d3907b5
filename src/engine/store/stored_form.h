#pragma once
// Recognising a journal line that is already its record's stored form: the
// exact bytes serialize_journal_record writes for the record the line reads
// as. The history mirror stores that form, so such a line is its own payload
// and needs neither the strict reader nor the writer. This program writes
// every journal line in that form; any other line (other spacing or member
// order, the positional form, other escapes or number forms, anything the
// strict reader refuses) is not recognised and takes the full way.
#include <optional>
#include <string_view>

namespace brindle {

// The record's "kind" tag when `line` (without its terminator) is a stored
// form; nullopt otherwise. Invariant: for a recognised line,
// parse_journal_line(line) succeeds and serialize_journal_record of its
// record gives `line` byte for byte, with this kind. Precondition: `line` is
// valid UTF-8 (bytes from 0x80 up inside strings are taken as they are).
std::optional<std::string_view> stored_form_kind(std::string_view line);

}  // namespace brindle
