// The fast reader of the line form the writer produces. Nearly every line a
// history listing reads is one the writer wrote and is whole, so reading that
// one form straight into the record, without the strict reader's kept values,
// makes reading journals nearly as fast as reading their bytes. Anything it
// does not recognise goes to the strict reader, which alone decides about
// every other line: refusing a line here is always safe, and a line is only
// accepted in a form the strict reader reads to the same record.
#include "engine/store/journal_line_readers.h"
#include "engine/store/journal_text.h"
#include "engine/store/written_form_reader.h"

namespace brindle {

std::optional<JournalRecord> parse_written_journal_line(std::string_view line, LineUtf8 utf8) {
  // The strict reader refuses such a line unread; so must this one, by the
  // invariant that it accepts nothing the strict reader refuses.
  if (line.size() > kMaxJournalLineBytes) return std::nullopt;
  return written_form::read_line<written_form::Escapes::kDecoded>(line, utf8);
}

}  // namespace brindle
