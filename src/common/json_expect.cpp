/*
 * Reads typed values out of parsed JSON and words the error when one does not fit. Each reader
 * checks the stored kind first, then the range, and reports through json_invalid_type or
 * json_invalid_value. Both describe the value with json_unexpected, which shortens and escapes
 * strings and formats floats, so all mismatch texts share one form.
 */
#include "common/json_expect.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "common/utf8.h"

namespace brindle {
namespace {

// Applies one element reader in order and stops at the first failure, passing that element's error
// on unchanged, without its index.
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

// Shortest round-trip form in the style of the ryu formatter: plain digits
// with ".0" up to 16 integer digits, "0.000ddd" down to 1e-5, otherwise
// scientific ("1e20", "1.8446744073709552e19").
std::string json_float_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // e.g. "-1.8446744073709552e+19"
  std::string out;
  size_t p = 0;
  if (sci[p] == '-') {
    out.push_back('-');
    ++p;
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (size_t k = p; k < e; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  // atoi accepts the explicit plus sign and leading zeros that to_chars writes, as in "+19" or
  // "-05".
  const int exp10 = std::atoi(sci.c_str() + e + 1);
  const int len = static_cast<int>(digits.size());
  // Decides the form: 1.5 has digits "15" and kk 1, so "1.5"; 0.0001 has digit "1" and kk -3, so
  // three zeros follow "0."; 1e15 has kk 16 and is still written out, while 1e16 has kk 17 and
  // becomes "1e16".
  const int kk = exp10 + 1;  // position of the decimal point after digit kk
  if (len <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(kk - len), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string message_excerpt(std::string_view s) {
  // A character starts at every byte that is not a continuation byte
  // (10xxxxxx), so cutting before one never splits a sequence.
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // The cut happens only when one more character starts after the limit, so a text of exactly
    // kMaxQuotedChars comes back whole, without the ellipsis.
    if (chars++ == kMaxQuotedChars) return std::string(s.substr(0, i)) + "…";
  }
  return std::string(s);
}

// Debug-style quoting of a text inside a message.
std::string json_quote_debug(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string s = message_excerpt(text);
  std::string out = "\"";
  // Unsigned matters here: as negative chars, the bytes of a multi-byte UTF-8 sequence would pass
  // the `< 0x20` test and be escaped one by one.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >> 4) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string json_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each
    // needs its own getter to print its full range.
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + json_float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + json_quote_debug(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

// For a value of the wrong kind; json_invalid_value is for an integer of the right kind that is
// out of range.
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
  // Must come before the signed test, since is_number_integer() is also true for unsigned values,
  // and one above INT64_MAX would turn negative when read as int64_t.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < 0) return err(json_invalid_value(v, "u64"));
    // A signed value can still be non-negative when the Json was built in code from a signed
    // integer.
    return static_cast<uint64_t>(i);
  }
  return err(json_invalid_type(v, "u64"));
}

Result<uint32_t> read_json_u32(const Json& v) {
  // Floats are refused even when whole: 5.0 is an invalid type, while -1 or 4294967296 is an
  // invalid value.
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
  // Integers beyond 2^53 may be rounded by the conversion.
  return v.get<double>();
}

Result<std::vector<uint32_t>> read_json_u32_seq(const Json& v) { return read_seq<uint32_t>(v, &read_json_u32); }
Result<std::vector<uint64_t>> read_json_u64_seq(const Json& v) { return read_seq<uint64_t>(v, &read_json_u64); }

}  // namespace brindle
