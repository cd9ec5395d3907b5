/*
 * Turns a record into its journal line by walking the field list that RecordDesc holds for the
 * record's type, so no record type has serializing code of its own. std::visit finds the type, and
 * overloads of write_value pick the JSON form of each field. The rest are small helpers around
 * records: the two forms of a file identity, the batch id check and the text for a line that fails
 * to parse.
 */
#include "engine/store/journal_record.h"

#include <array>
#include <tuple>

#include "common/fill_text.h"
#include "common/utf8.h"
#include "engine/store/journal_record_desc.h"
#include "engine/store/store_texts.h"

namespace brindle {

using namespace journal;

namespace {

// Overload resolution on the field's type picks the form. Give a new field type its own overload:
// a const char* field, for one, would convert to bool and be written as a boolean.
void write_value(JsonObjectWriter& w, std::string_view key, const std::string& v) { w.string(key, v); }
void write_value(JsonObjectWriter& w, std::string_view key, uint64_t v) { w.u64(key, v); }
void write_value(JsonObjectWriter& w, std::string_view key, bool v) { w.boolean(key, v); }
void write_value(JsonObjectWriter& w, std::string_view key, const FileIdentity& v) {
  file_identity_to_json(w, key, v);
}

}  // namespace

std::string_view journal_record_kind(const JournalRecord& record) {
  return std::visit([](const auto& r) { return RecordDesc<std::decay_t<decltype(r)>>::tag; }, record);
}

std::string serialize_journal_record(const JournalRecord& record) {
  std::string out;
  out.reserve(256);
  std::visit(
      [&](const auto& r) {
        using D = RecordDesc<std::decay_t<decltype(r)>>;
        JsonObjectWriter w(out);
        w.string("kind", D::tag);
        // The comma fold runs left to right, so members come out in tuple order, after "kind".
        std::apply([&](const auto&... f) { (write_value(w, f.key, f.of(r)), ...); }, D::fields);
        w.close();
      },
      record);
  return out;
}

std::string format_line_parse_error(const std::filesystem::path& path, uint64_t line_no,
                                    std::string_view message) {
  return fill_text(store_texts::kLineParseFailed, to_utf8_lossy(path.string()), std::to_string(line_no), message);
}

// Bytes outside ASCII match none of the ranges, and '.' and '/' are refused, so no id can name a
// parent folder or a path.
bool check_batch_id_syntax(std::string_view text) {
  if (text.empty() || text.size() > 120) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void file_identity_to_json(JsonObjectWriter& w, std::string_view key, const FileIdentity& id) {
  w.key(key);
  // The inner writer appends to the same buffer right after the key, so it must be closed before
  // `w` writes its next member.
  JsonObjectWriter inner(w.out());
  inner.u64("volume_serial", id.volume_serial);
  inner.u64("file_index", id.file_index);
  inner.close();
}

Json file_identity_json(const FileIdentity& id) {
  Json j = Json::object();
  j["volume_serial"] = id.volume_serial;
  j["file_index"] = id.file_index;
  return j;
}

}  // namespace brindle
