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
  if (undo_record == undo_journal) return std::nullopt;
  return fill_text(kJournalNotOpenedText, std::string(kind));
}

Result<ParsedJournal> read_journal_file(const std::filesystem::path& path) {
  Result<OpenedJournalFile> opened = open_journal_file(path);
  if (!opened) return read_failed(opened);
  const std::string stem = path.stem().string();
  JournalLineReader lines(*opened);
  ParsedJournal out;
  bool first = true;
  for (;;) {
    Result<std::optional<std::string_view>> line = lines.next();
    if (!line) return read_failed(line);
    if (!*line) break;
    if (lines.torn_character()) {
      // Not UTF-8, so no record; a torn character is no character, so the
      // line is blank when what comes before it is.
      const std::string_view torn = **line;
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
      if (Result<JournalRecord> strict = parse_journal_line_strict(**line); strict.ok()) rec = std::move(*strict);
    }
    if (!rec) {
      out.corrupt_lines.push_back(lines.line_count());
    } else {
      if (first) {
        if (std::optional<std::string> proof = first_record_refusal(stem, journal_record_kind(*rec))) {
          return err(ErrorCode::kCorrupt, fill_text(stt::kReadLogFailed, *proof));
        }
      }
      out.records.push_back(std::move(*rec));
    }
    first = false;
  }
  out.bytes_read = lines.bytes_read();
  out.line_count = lines.line_count();
  out.unterminated = lines.unterminated();
  return out;
}

std::optional<std::string> journal_refusal(ErrorCode code, const std::string& text) {
  if (code != ErrorCode::kCorrupt) return std::nullopt;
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

Result<ParsedJournal> read_journal_settled(const std::filesystem::path& path) {
  if (const int e = injected_fault(path, JournalLook::kRead)) return err(fill_text(stt::kReadLogFailed, os_error_text(e)));
  Result<ParsedJournal> parsed = read_journal_file(path);
  if (!parsed || parsed->corrupt_lines.empty() || !parsed->unterminated ||
      parsed->corrupt_lines.back() != parsed->line_count) {
    return parsed;
  }
  if (const int e = injected_fault(path, JournalLook::kEnd)) return err(fill_text(stt::kReadLogFailed, os_error_text(e)));
  Result<JournalEnd> end = look_at_journal_end(path);
  if (!end) return err(fill_text(stt::kReadLogFailed, end.error()));
  if (end->size == parsed->bytes_read && end->last_byte && *end->last_byte != '\n') parsed->corrupt_lines.pop_back();
  return parsed;
}

}  // namespace brindle
