#include "common/json_expect.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "common/utf8.h"

namespace brindle {
namespace {

// Debug-style quoting: quotes, backslashes and control characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos && s.find_first_of("ni") == std::string::npos) s += ".0";
  return s;
}

template <class T>
Result<std::vector<T>> read_seq(const Json& v, Result<T> (*one)(const Json&)) {
  if (!v.is_array()) return err(json_invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = one(e);
    if (!r) return std::move(r).take_error();
    out.push_back(*r);
  }
  return out;
}

}  // namespace

std::string json_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

std::string json_invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + json_unexpected(v) + ", expected " + std::string(expected);
}

std::string json_invalid_value(const Json& v, std::string_view expected) {
  return "invalid value: " + json_unexpected(v) + ", expected " + std::string(expected);
}

Result<std::string> read_json_string(const Json& v) {
  if (!v.is_string()) return err(json_invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_json_bool(const Json& v) {
  if (!v.is_boolean()) return err(json_invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<uint64_t> read_json_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < 0) return err(json_invalid_value(v, "u64"));
    return static_cast<uint64_t>(i);
  }
  return err(json_invalid_type(v, "u64"));
}

Result<uint32_t> read_json_u32(const Json& v) {
  if (!v.is_number_integer()) return err(json_invalid_type(v, "u32"));
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) return err(json_invalid_value(v, "u32"));
    return static_cast<uint32_t>(v.get<uint64_t>());
  }
  const int64_t i = v.get<int64_t>();
  if (i < 0 || i > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
    return err(json_invalid_value(v, "u32"));
  return static_cast<uint32_t>(i);
}

Result<double> read_json_f64(const Json& v) {
  if (!v.is_number()) return err(json_invalid_type(v, "f64"));
  return v.get<double>();
}

Result<std::vector<uint32_t>> read_json_u32_seq(const Json& v) { return read_seq<uint32_t>(v, &read_json_u32); }
Result<std::vector<uint64_t>> read_json_u64_seq(const Json& v) { return read_seq<uint64_t>(v, &read_json_u64); }

}  // namespace brindle
