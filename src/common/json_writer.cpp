/*
 * Writes compact JSON straight onto the end of a string, with no tree in between. JsonObjectWriter
 * opens the object when constructed, each member call goes through key() for comma and name, and
 * close() has to come last to end it.
 */
#include "common/json_writer.h"

#include <charconv>

namespace brindle {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Plain stretches are copied in one append; only a character needing an escape ends a run.
  size_t run = 0;  // start of the pending unescaped run
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it is.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_json_u64(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_json_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

void JsonObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  append_json_string(out_, k);
  out_.push_back(':');
}

void JsonObjectWriter::string(std::string_view k, std::string_view v) {
  key(k);
  append_json_string(out_, v);
}

void JsonObjectWriter::u64(std::string_view k, uint64_t v) {
  key(k);
  append_json_u64(out_, v);
}

void JsonObjectWriter::boolean(std::string_view k, bool v) {
  key(k);
  append_json_bool(out_, v);
}

// `v` goes in verbatim, so it must already be one complete JSON value.
void JsonObjectWriter::raw(std::string_view k, std::string_view v) {
  key(k);
  out_ += v;
}

void JsonObjectWriter::close() { out_.push_back('}'); }

}  // namespace brindle
