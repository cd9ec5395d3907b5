#include "engine/store/stored_form.h"

#include "engine/store/journal_record.h"
#include "engine/store/written_form_reader.h"

namespace brindle {

std::optional<std::string_view> stored_form_kind(std::string_view line) {
  // The precondition vouches for UTF-8; the writer's escapes are its only ones.
  const std::optional<JournalRecord> read =
      written_form::read_line<written_form::Escapes::kWritersOnly>(line, LineUtf8::kChecked);
  if (!read) return std::nullopt;
  return written_form::kTags[read->index()];
}

}  // namespace brindle
