// The strict reader of one journal line. Hand-written rather than built on a
// general JSON library because the messages are part of the journal's
// contract: a record member's type is checked only after its object closed,
// "kind" is checked the moment it is read, and every message carries the byte
// column at which reading stopped.
//
// What a line builds is bounded by the line, however long or deep: a value
// is kept only as far as a verdict or a message can depend on it (a record
// member's value, and of a container in it the two elements or the identity
// members a FileIdentity reads), and everything else is read for its syntax
// alone. Lines longer than kMaxJournalLineBytes are not read at all.
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <utility>
#include <vector>

#include "common/json_expect.h"
#include "common/text.h"
#include "common/utf8.h"
#include "engine/store/journal_line_readers.h"
#include "engine/store/journal_record.h"
#include "engine/store/journal_record_desc.h"
#include "engine/store/journal_text.h"
#include "common/fill_text.h"

namespace brindle {
namespace {

constexpr size_t kMaxDepth = 127;  // the record's own object is level 1

// How much of a value is kept. A record member's value (kField) keeps its
// scalar or string, and of a container what FileIdentity reads: the first
// two elements of a sequence and its length, the "volume_serial" and
// "file_index" members of a map (two of each at most: a second one is
// already a duplicate), each kept kShallow. A kShallow value keeps its
// scalar or string and, of a container, only that it is one. kNone keeps
// nothing: the value is read for its syntax and its errors alone.
enum class Keep { kNone, kShallow, kField };

// A parsed JSON value kept until its record's object closes.
struct Value {
  enum class Kind { Null, Bool, UInt, NegInt, Float, Str, Map, Seq } kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<std::pair<std::string, Value>> map;
  std::vector<Value> seq;
  size_t seq_length = 0;  // the sequence's elements, kept or not
};

bool is_identity_key(std::string_view key) { return key == "volume_serial" || key == "file_index"; }

// Whether `key` names a member of some record: only those can change a
// verdict or a message, whichever "kind" the line turns out to have.
bool is_record_key(std::string_view key) {
  bool found = false;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (std::apply([&](const auto&... f) { ((found = found || f.key == key), ...); },
                RecordDesc<std::variant_alternative_t<I, JournalRecord>>::fields),
     ...);
  }(std::make_index_sequence<std::variant_size_v<JournalRecord>>{});
  return found;
}

// How many kept members already have `key`.
size_t kept_with_key(const std::vector<std::pair<std::string, Value>>& members, std::string_view key) {
  size_t n = 0;
  for (const auto& m : members) n += m.first == key ? 1 : 0;
  return n;
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case Value::Kind::UInt: return "integer `" + std::to_string(v.u) + "`";
    case Value::Kind::NegInt: return "integer `" + std::to_string(v.i) + "`";
    case Value::Kind::Float: return "floating point `" + json_float_text(v.f) + "`";
    case Value::Kind::Str: return "string " + json_quote_debug(v.s);
    case Value::Kind::Map: return "map";
    case Value::Kind::Seq: return "sequence";
  }
  return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view k) { return "missing field `" + std::string(k) + "`"; }
std::string duplicate_field(std::string_view k) { return "duplicate field `" + std::string(k) + "`"; }

// ---- conversions of a kept value into a field; nullopt means accepted ----

using Problem = std::optional<std::string>;

Problem convert(const Value& v, std::string& out) {
  if (v.kind != Value::Kind::Str) return invalid_type(v, "a string");
  out = v.s;
  return std::nullopt;
}

Problem convert(const Value& v, uint64_t& out) {
  if (v.kind == Value::Kind::UInt) {
    out = v.u;
    return std::nullopt;
  }
  if (v.kind == Value::Kind::NegInt) return "invalid value: " + describe(v) + ", expected u64";
  return invalid_type(v, "u64");
}

Problem convert(const Value& v, bool& out) {
  if (v.kind != Value::Kind::Bool) return invalid_type(v, "a boolean");
  out = v.b;
  return std::nullopt;
}

Problem convert(const Value& v, FileIdentity& out) {
  constexpr std::string_view kExpected = "struct FileIdentity";
  if (v.kind == Value::Kind::Seq) {
    if (v.seq_length < 2) {
      return "invalid length " + std::to_string(v.seq_length) + ", expected struct FileIdentity with 2 elements";
    }
    if (Problem p = convert(v.seq[0], out.volume_serial)) return p;
    if (Problem p = convert(v.seq[1], out.file_index)) return p;
    if (v.seq_length > 2) {
      return "invalid length " + std::to_string(v.seq_length) + ", expected fewer elements in array";
    }
    return std::nullopt;
  }
  if (v.kind != Value::Kind::Map) return invalid_type(v, kExpected);
  bool have_vs = false, have_fi = false;
  for (const auto& [k, member] : v.map) {
    if (k == "volume_serial") {
      if (have_vs) return duplicate_field(k);
      have_vs = true;
      if (Problem p = convert(member, out.volume_serial)) return p;
    } else if (k == "file_index") {
      if (have_fi) return duplicate_field(k);
      have_fi = true;
      if (Problem p = convert(member, out.file_index)) return p;
    }
  }
  if (!have_vs) return missing_field("volume_serial");
  if (!have_fi) return missing_field("file_index");
  return std::nullopt;
}

// ---- record assembly from kept members ----

template <class R>
Result<JournalRecord> build_from_members(const std::vector<std::pair<std::string, Value>>& members) {
  using D = RecordDesc<R>;
  constexpr size_t n = std::tuple_size_v<decltype(D::fields)>;
  R rec{};
  std::array<bool, n> seen{};
  for (const auto& [key, value] : members) {
    Problem problem;
    size_t idx = 0;
    bool matched = false;
    std::apply(
        [&](const auto&... f) {
          ((matched || (f.key == key
                            ? (matched = true,
                               problem = seen[idx] ? Problem(duplicate_field(key))
                                                   : convert(value, f.of(rec)),
                               seen[idx] = true, true)
                            : (++idx, false))),
           ...);
        },
        D::fields);
    if (problem) return err(*problem);
  }
  std::string first_missing;
  size_t idx = 0;
  std::apply(
      [&](const auto&... f) {
        ((first_missing.empty() && !seen[idx] ? (first_missing = f.key, 0) : 0, ++idx), ...);
      },
      D::fields);
  if (!first_missing.empty()) return err(missing_field(first_missing));
  return JournalRecord(std::move(rec));
}

// `values` holds the first of the `count` values after the tag, as many as
// the record has fields.
template <class R>
Result<JournalRecord> build_from_sequence(const std::vector<Value>& values, size_t count) {
  using D = RecordDesc<R>;
  constexpr size_t n = std::tuple_size_v<decltype(D::fields)>;
  R rec{};
  if (count < n) {
    return err("invalid length " + std::to_string(count) + ", expected struct variant " +
               std::string(D::name) + " with " + std::to_string(n) + " elements");
  }
  Problem problem;
  size_t idx = 0;
  std::apply(
      [&](const auto&... f) {
        ((problem ? 0 : (problem = convert(values[idx], f.of(rec)), 0), ++idx), ...);
      },
      D::fields);
  if (problem) return err(*problem);
  if (count > n) {
    return err("invalid length " + std::to_string(count + 1) + ", expected fewer elements in array");
  }
  return JournalRecord(std::move(rec));
}

template <size_t I = 0>
std::optional<size_t> find_tag(std::string_view tag) {
  if constexpr (I == std::variant_size_v<JournalRecord>) {
    return std::nullopt;
  } else {
    if (RecordDesc<std::variant_alternative_t<I, JournalRecord>>::tag == tag) return I;
    return find_tag<I + 1>(tag);
  }
}

template <size_t I = 0>
Result<JournalRecord> build(size_t variant, const std::vector<std::pair<std::string, Value>>* members,
                            const std::vector<Value>* values, size_t count) {
  if constexpr (I == std::variant_size_v<JournalRecord>) {
    return err("unreachable");
  } else {
    if (variant != I) return build<I + 1>(variant, members, values, count);
    using R = std::variant_alternative_t<I, JournalRecord>;
    return members ? build_from_members<R>(*members) : build_from_sequence<R>(*values, count);
  }
}

template <size_t I = 0>
size_t field_count(size_t variant) {
  if constexpr (I == std::variant_size_v<JournalRecord>) {
    return 0;
  } else {
    if (variant != I) return field_count<I + 1>(variant);
    return std::tuple_size_v<decltype(RecordDesc<std::variant_alternative_t<I, JournalRecord>>::fields)>;
  }
}

std::string unknown_variant(std::string_view tag) {
  std::string out = "unknown variant `" + std::string(tag) + "`, expected one of ";
  bool first = true;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((out += (first ? "" : ", "), out += "`",
      out += RecordDesc<std::variant_alternative_t<I, JournalRecord>>::tag, out += "`", first = false),
     ...);
  }(std::make_index_sequence<std::variant_size_v<JournalRecord>>{});
  return out;
}

// ---- the syntax reader ----

class LineParser {
 public:
  explicit LineParser(std::string_view in) : in_(in) {}

  Result<JournalRecord> run() {
    Result<JournalRecord> r = parse_top();
    if (!r.ok()) return r;
    skip_ws();
    if (pos_ < in_.size()) {
      fail_at_next("trailing characters");
      return failure();
    }
    return r;
  }

 private:
  // ---- error bookkeeping ----
  // Marks a problem at the current byte (counted as read).
  void fail_at_next(std::string msg) {
    msg_ = std::move(msg);
    stop_ = std::min(pos_ + 1, in_.size());
  }
  // Marks a problem at the current position (nothing further read).
  void fail_here(std::string msg) {
    msg_ = std::move(msg);
    stop_ = pos_;
  }
  void fail_eof(const char* what) {
    msg_ = std::string("EOF while parsing ") + what;
    stop_ = in_.size();
  }
  Error failure() const {
    size_t line = 1, line_start = 0;
    for (size_t k = 0; k < stop_ && k < in_.size(); ++k) {
      if (in_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return err(msg_ + " at line " + std::to_string(line) + " column " + std::to_string(stop_ - line_start));
  }

  bool eof() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // ---- top level ----
  Result<JournalRecord> parse_top() {
    skip_ws();
    if (eof()) {
      fail_eof("a value");
      return failure();
    }
    if (peek() == '{') return parse_top_object();
    if (peek() == '[') return parse_top_array();
    Value v;
    if (!parse_value(v, 1, Keep::kShallow)) return failure();
    fail_here(invalid_type(v, "internally tagged enum JournalRecord"));
    return failure();
  }

  // Reads the "kind" value; on success sets variant.
  bool parse_tag(size_t& variant) {
    skip_ws();
    if (eof()) {
      fail_eof("a value");
      return false;
    }
    if (peek() == '{' || peek() == '[') {
      fail_at_next(std::string("invalid type: ") + (peek() == '{' ? "map" : "sequence") +
                   ", expected variant identifier");
      return false;
    }
    Value v;
    if (!parse_value(v, 2, Keep::kShallow)) return false;
    if (v.kind != Value::Kind::Str) {
      fail_here(invalid_type(v, "variant identifier"));
      return false;
    }
    std::optional<size_t> found = find_tag(v.s);
    if (!found) {
      fail_here(unknown_variant(v.s));
      return false;
    }
    variant = *found;
    return true;
  }

  Result<JournalRecord> parse_top_object() {
    ++pos_;  // '{'
    std::optional<size_t> variant;
    std::vector<std::pair<std::string, Value>> members;
    skip_ws();
    if (eof()) {
      fail_eof("an object");
      return failure();
    }
    if (peek() == '}') {
      ++pos_;
    } else {
      while (true) {
        std::string key;
        if (!parse_key(&key)) return failure();
        if (key == "kind") {
          if (variant) {
            fail_here(duplicate_field("kind"));
            return failure();
          }
          size_t v = 0;
          if (!parse_tag(v)) return failure();
          variant = v;
        } else if (is_record_key(key) && kept_with_key(members, key) < 2) {
          Value v;
          skip_ws();
          if (!parse_value(v, 2, Keep::kField)) return failure();
          members.emplace_back(std::move(key), std::move(v));
        } else {
          // A member no record has, or a third of one key: no verdict or
          // message can depend on it (a second one is a duplicate already).
          Value ignored;
          skip_ws();
          if (!parse_value(ignored, 2, Keep::kNone)) return failure();
        }
        int next = after_member('}', "an object");
        if (next < 0) return failure();
        if (next == 0) break;
      }
    }
    if (!variant) {
      fail_here(missing_field("kind"));
      return failure();
    }
    Result<JournalRecord> r = build(*variant, &members, nullptr, 0);
    if (!r.ok()) {
      fail_here(r.error());
      return failure();
    }
    return r;
  }

  Result<JournalRecord> parse_top_array() {
    ++pos_;  // '['
    skip_ws();
    if (eof()) {
      fail_eof("a list");
      return failure();
    }
    if (peek() == ']') {
      ++pos_;
      fail_here(missing_field("kind"));
      return failure();
    }
    size_t variant = 0;
    if (!parse_tag(variant)) return failure();
    const size_t fields = field_count(variant);
    std::vector<Value> values;
    size_t count = 0;
    while (true) {
      int next = after_member(']', "a list");
      if (next < 0) return failure();
      if (next == 0) break;
      Value v;
      if (!parse_value(v, 2, count < fields ? Keep::kField : Keep::kNone)) return failure();
      if (count < fields) values.push_back(std::move(v));
      ++count;
    }
    Result<JournalRecord> r = build(variant, nullptr, &values, count);
    if (!r.ok()) {
      fail_here(r.error());
      return failure();
    }
    return r;
  }

  // ---- containers ----

  // Reads a member key (kept in `key` unless null) and its colon, leaving
  // pos_ at the value.
  bool parse_key(std::string* key) {
    skip_ws();
    if (eof()) {
      fail_eof("an object");
      return false;
    }
    if (peek() != '"') {
      fail_at_next("key must be a string");
      return false;
    }
    ++pos_;
    if (!parse_string_body(key)) return false;
    skip_ws();
    if (eof()) {
      fail_eof("an object");
      return false;
    }
    if (peek() != ':') {
      fail_at_next("expected `:`");
      return false;
    }
    ++pos_;
    return true;
  }

  // After a member or element: 1 when another follows (separator consumed),
  // 0 when the container closed, -1 on error.
  int after_member(char close, const char* what) {
    skip_ws();
    if (eof()) {
      fail_eof(what);
      return -1;
    }
    if (peek() == close) {
      ++pos_;
      return 0;
    }
    if (peek() != ',') {
      fail_at_next(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
      return -1;
    }
    ++pos_;
    skip_ws();
    if (!eof() && peek() == close) {
      fail_at_next("trailing comma");
      return -1;
    }
    return 1;
  }

  bool enter(size_t depth) {
    if (depth > kMaxDepth) {
      fail_at_next("recursion limit exceeded");
      return false;
    }
    return true;
  }

  // depth: the level a container value would have; keep: how much of it
  // `v` gets (the kind always).
  bool parse_value(Value& v, size_t depth, Keep keep) {
    const Keep inner = keep == Keep::kField ? Keep::kShallow : Keep::kNone;
    skip_ws();
    if (eof()) {
      fail_eof("a value");
      return false;
    }
    const char c = peek();
    switch (c) {
      case '{': {
        if (!enter(depth)) return false;
        ++pos_;
        v.kind = Value::Kind::Map;
        skip_ws();
        if (eof()) {
          fail_eof("an object");
          return false;
        }
        if (peek() == '}') {
          ++pos_;
          return true;
        }
        while (true) {
          std::string key;
          if (!parse_key(inner == Keep::kNone ? nullptr : &key)) return false;
          const bool kept = inner != Keep::kNone && is_identity_key(key) && kept_with_key(v.map, key) < 2;
          Value member;
          if (!parse_value(member, depth + 1, kept ? inner : Keep::kNone)) return false;
          if (kept) v.map.emplace_back(std::move(key), std::move(member));
          int next = after_member('}', "an object");
          if (next < 0) return false;
          if (next == 0) return true;
        }
      }
      case '[': {
        if (!enter(depth)) return false;
        ++pos_;
        v.kind = Value::Kind::Seq;
        skip_ws();
        if (eof()) {
          fail_eof("a list");
          return false;
        }
        if (peek() == ']') {
          ++pos_;
          return true;
        }
        while (true) {
          const bool kept = inner != Keep::kNone && v.seq.size() < 2;
          Value element;
          if (!parse_value(element, depth + 1, kept ? inner : Keep::kNone)) return false;
          if (kept) v.seq.push_back(std::move(element));
          ++v.seq_length;
          int next = after_member(']', "a list");
          if (next < 0) return false;
          if (next == 0) return true;
        }
      }
      case '"':
        ++pos_;
        v.kind = Value::Kind::Str;
        return parse_string_body(keep == Keep::kNone ? nullptr : &v.s);
      case 't': v.kind = Value::Kind::Bool; v.b = true; return parse_ident("true");
      case 'f': v.kind = Value::Kind::Bool; v.b = false; return parse_ident("false");
      case 'n': v.kind = Value::Kind::Null; return parse_ident("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(v);
        fail_at_next("expected value");
        return false;
    }
  }

  bool parse_ident(std::string_view word) {
    for (char expected : word) {
      if (eof()) {
        fail_eof("a value");
        return false;
      }
      if (peek() != expected) {
        fail_at_next("expected ident");
        return false;
      }
      ++pos_;
    }
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool parse_number(Value& v) {
    const size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (eof()) {
      fail_eof("a value");
      return false;
    }
    if (!is_digit(peek())) {
      fail_at_next("invalid number");
      return false;
    }
    bool integral = true;
    bool overflow = false;
    uint64_t mag = 0;
    if (peek() == '0') {
      ++pos_;
      if (!eof() && is_digit(peek())) {
        fail_at_next("invalid number");
        return false;
      }
    } else {
      while (!eof() && is_digit(peek())) {
        const uint64_t d = static_cast<uint64_t>(peek() - '0');
        if (mag > (UINT64_MAX - d) / 10) overflow = true;
        mag = mag * 10 + d;
        ++pos_;
      }
    }
    if (!eof() && peek() == '.') {
      integral = false;
      ++pos_;
      if (eof()) {
        fail_eof("a value");
        return false;
      }
      if (!is_digit(peek())) {
        fail_at_next("invalid number");
        return false;
      }
      while (!eof() && is_digit(peek())) ++pos_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (eof()) {
        fail_eof("a value");
        return false;
      }
      if (!is_digit(peek())) {
        fail_at_next("invalid number");
        return false;
      }
      while (!eof() && is_digit(peek())) ++pos_;
    }
    if (integral && !overflow) {
      if (!negative) {
        v.kind = Value::Kind::UInt;
        v.u = mag;
        return true;
      }
      // -0 and magnitudes beyond the signed range are read as floats.
      if (mag != 0 && mag <= (uint64_t{1} << 63)) {
        v.kind = Value::Kind::NegInt;
        v.i = mag == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(mag);
        return true;
      }
    }
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const std::string token(in_.substr(start, pos_ - start));
    const double d = strtod_l(token.c_str(), nullptr, c_locale);
    if (std::isinf(d)) {
      fail_here("number out of range");
      return false;
    }
    v.kind = Value::Kind::Float;
    v.f = d;
    return true;
  }

  // Four hex digits after "\u".
  bool read_hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) {
        fail_eof("a string");
        return false;
      }
      const int h = hex_digit_value(peek());
      if (h < 0) {
        fail_at_next("invalid escape");
        return false;
      }
      out = out * 16 + static_cast<uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  // After the opening quote; consumes the closing quote. The text goes to
  // `out` unless it is null.
  bool parse_string_body(std::string* out) {
    while (true) {
      if (eof()) {
        fail_eof("a string");
        return false;
      }
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
        return false;
      }
      if (c >= 0x80) {
        const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        const std::string_view seq = in_.substr(pos_, len);
        if (seq.size() != len || !is_valid_utf8(seq)) {
          fail_at_next("invalid unicode code point");
          return false;
        }
        if (out) out->append(seq);
        pos_ += len;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        if (out) out->push_back(static_cast<char>(c));
        continue;
      }
      if (eof()) {
        fail_eof("a string");
        return false;
      }
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': if (out) out->push_back('"'); break;
        case '\\': if (out) out->push_back('\\'); break;
        case '/': if (out) out->push_back('/'); break;
        case 'b': if (out) out->push_back('\b'); break;
        case 'f': if (out) out->push_back('\f'); break;
        case 'n': if (out) out->push_back('\n'); break;
        case 'r': if (out) out->push_back('\r'); break;
        case 't': if (out) out->push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail_here("lone leading surrogate in hex escape");
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (eof()) {
              fail_eof("a string");
              return false;
            }
            if (peek() != '\\' || pos_ + 1 >= in_.size() || in_[pos_ + 1] != 'u') {
              fail_at_next("unexpected end of hex escape");
              return false;
            }
            pos_ += 2;
            uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              fail_here("lone leading surrogate in hex escape");
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) append_utf8(*out, static_cast<char32_t>(cp));
          break;
        }
        default:
          --pos_;
          fail_at_next("invalid escape");
          return false;
      }
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string msg_;
  size_t stop_ = 0;
};

}  // namespace

Result<JournalRecord> parse_journal_line_strict(std::string_view line) {
  if (line.size() > kMaxJournalLineBytes) {
    return err(ErrorCode::kCorrupt, fill_text(kLineTooLongMessage, std::to_string(kMaxJournalLineBytes)));
  }
  return LineParser(line).run();
}

Result<JournalRecord> parse_journal_line(std::string_view line) {
  if (std::optional<JournalRecord> written = parse_written_journal_line(line)) return std::move(*written);
  return parse_journal_line_strict(line);
}

}  // namespace brindle
