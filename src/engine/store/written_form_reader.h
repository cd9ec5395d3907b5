#pragma once
// Internal: the one reader of the line form the writer produces (members in
// field order, no white space, plain decimal numbers), behind both
// parse_written_journal_line (journal_line_readers.h) and stored_form_kind
// (stored_form.h). The two differ only in which escapes a string may hold:
//  - kDecoded: every escape the strict reader decodes except surrogates,
//    whose pairing rules stay with it; strings are decoded into the record.
//  - kWritersOnly: exactly the escapes the writer gives (common/json_writer.h):
//    '"' and '\\' by a backslash, 0x08 0x09 0x0A 0x0C 0x0D by their letters,
//    every other byte below 0x20 as \u00xx in lower-case hex. The line is
//    only checked: strings are not kept, and the record read is empty but
//    for its kind.
// Refusing a line is always safe for both callers: it then takes the strict
// reader's way.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "common/text.h"
#include "common/utf8.h"
#include "engine/store/journal_line_readers.h"
#include "engine/store/journal_record.h"
#include "engine/store/journal_record_desc.h"

namespace brindle::written_form {

enum class Escapes { kDecoded, kWritersOnly };

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

static_assert(std::endian::native == std::endian::little, "words are read with the first byte lowest");

constexpr uint64_t has_zero_byte(uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// Non-zero when one of the eight bytes may not stand in a plain run of
// string content: '"', '\\', a control character or a non-ASCII byte. It may
// also flag a plain word; that only sends the word to the byte loop.
constexpr uint64_t special_bytes(uint64_t w) {
  return has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\')) |
         ((w - kOnes * 0x20) & ~w & kHighs) | (w & kHighs);
}

// Number of ASCII digits the eight bytes start with. Before the first
// non-digit no byte borrows or carries, so that byte is the lowest flagged.
inline unsigned leading_digits(uint64_t w) {
  const uint64_t non_digit = ((w - kOnes * '0') | (w + kOnes * (0x7f - '9'))) & kHighs;
  return non_digit == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(non_digit)) / 8;
}

// The value of the first n (1 to 8) digits of w: the digits are moved to
// the top bytes, which leaves zeros in front, then combined pairwise.
inline uint64_t digits_value(uint64_t w, unsigned n) {
  uint64_t d = (w - kOnes * '0') << (8 * (8 - n));
  d = d * 10 + (d >> 8);
  d = (((d & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
       (((d >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
      32;
  return d;
}

inline constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

template <Escapes E>
class Reader {
 public:
  // With LineUtf8::kChecked the caller vouches that the line is valid UTF-8.
  Reader(std::string_view line, LineUtf8 utf8)
      : p_(line.data()), end_(line.data() + line.size()), check_utf8_(utf8 == LineUtf8::kUnchecked) {}

  bool literal(std::string_view text) {
    if (static_cast<size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0) {
      return false;
    }
    p_ += text.size();
    return true;
  }

  bool at_end() const { return p_ == end_; }

  // The tag's bytes up to its closing quote; a tag holding an escape matches
  // no tag and is refused.
  bool tag(std::string_view& out) {
    const void* q = std::memchr(p_, '"', static_cast<size_t>(end_ - p_));
    if (q == nullptr) return false;
    out = std::string_view(p_, static_cast<size_t>(static_cast<const char*>(q) - p_));
    p_ = static_cast<const char*>(q) + 1;
    return true;
  }

  // ',"key":' before every field; keys are plain ASCII names.
  bool key(std::string_view k) { return literal(",\"") && literal(k) && literal("\":"); }

  bool value(std::string& out) {
    if (!literal("\"")) return false;
    const char* p = p_;
    const char* const raw = p;
    const char* run = p;
    bool non_ascii = false;
    if constexpr (E == Escapes::kDecoded) out.clear();
    for (;;) {
      while (end_ - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (special_bytes(w) != 0) break;
        p += 8;
      }
      if (p == end_) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c >= 0x80) {
        non_ascii = true;
      } else if (c < 0x20) {
        return false;
      } else if (c == '\\') {
        if constexpr (E == Escapes::kDecoded) out.append(run, p);
        p_ = p + 1;
        if (!escape(out)) return false;
        p = run = p_;
        continue;
      }
      ++p;
    }
    if constexpr (E == Escapes::kDecoded) out.append(run, p);
    p_ = p + 1;
    // Escapes are ASCII and never split a sequence, so the raw bytes are
    // valid exactly when the strict reader's sequence-by-sequence check is.
    return !non_ascii || !check_utf8_ || is_valid_utf8(std::string_view(raw, static_cast<size_t>(p - raw)));
  }

  // Plain decimal digits within 64 bits. A leading zero, a sign, a fraction
  // or an exponent leaves bytes the next literal refuses.
  bool value(uint64_t& out) {
    const char* p = p_;
    if (p == end_ || *p < '0' || *p > '9') return false;
    if (*p == '0') {
      p_ = p + 1;
      out = 0;
      return true;
    }
    uint64_t v = 0;
    // Up to eight digits at a time while at most nineteen in all have been
    // read: nineteen digits always fit in 64 bits.
    for (int digits = 0; end_ - p >= 8 && digits <= 11;) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const unsigned n = leading_digits(w);
      if (n == 0) break;
      v = v * kPow10[n] + digits_value(w, n);
      p += n;
      digits += static_cast<int>(n);
      if (n < 8) {
        p_ = p;
        out = v;
        return true;
      }
    }
    // The rest one by one, checked: a twentieth digit may overflow.
    while (p != end_ && *p >= '0' && *p <= '9') {
      if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(*p - '0'), &v)) {
        return false;
      }
      ++p;
    }
    p_ = p;
    out = v;
    return true;
  }

  bool value(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    out = false;
    return literal("false");
  }

  bool value(FileIdentity& out) {
    return literal("{\"volume_serial\":") && value(out.volume_serial) && literal(",\"file_index\":") &&
           value(out.file_index) && literal("}");
  }

 private:
  // After a backslash.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    const char e = *p_++;
    switch (e) {
      case '"': return put(out, '"');
      case '\\': return put(out, '\\');
      case 'b': return put(out, '\b');
      case 'f': return put(out, '\f');
      case 'n': return put(out, '\n');
      case 'r': return put(out, '\r');
      case 't': return put(out, '\t');
      case '/': return E == Escapes::kDecoded && put(out, '/');
      case 'u': return unicode_escape(out);
      default: return false;
    }
  }

  bool put(std::string& out, char c) {
    if constexpr (E == Escapes::kDecoded) out.push_back(c);
    return true;
  }

  // After "\u": four hex digits.
  bool unicode_escape(std::string& out) {
    if (end_ - p_ < 4) return false;
    uint32_t cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = *p_++;
      const int h = hex_digit_value(c);
      if (h < 0) return false;
      if (E == Escapes::kWritersOnly && c >= 'A' && c <= 'F') return false;
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    if constexpr (E == Escapes::kDecoded) {
      if (cp >= 0xD800 && cp <= 0xDFFF) return false;
      append_utf8(out, static_cast<char32_t>(cp));
      return true;
    } else {
      // The writer uses this form only for control bytes without a letter.
      return cp < 0x20 && cp != 0x08 && cp != 0x09 && cp != 0x0A && cp != 0x0C && cp != 0x0D;
    }
  }

  const char* p_;
  const char* const end_;
  const bool check_utf8_;
};

template <Escapes E, size_t I>
std::optional<JournalRecord> read_fields(Reader<E>& r) {
  using R = std::variant_alternative_t<I, JournalRecord>;
  std::optional<JournalRecord> out{std::in_place, std::in_place_index<I>};
  R& rec = std::get<I>(*out);
  const bool whole = std::apply([&](const auto&... f) { return (... && (r.key(f.key) && r.value(f.of(rec)))); },
                                RecordDesc<R>::fields);
  if (!whole || !r.literal("}") || !r.at_end()) return std::nullopt;
  return out;
}

inline constexpr size_t kVariants = std::variant_size_v<JournalRecord>;

inline constexpr auto kTags = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, kVariants>{RecordDesc<std::variant_alternative_t<I, JournalRecord>>::tag...};
}(std::make_index_sequence<kVariants>{});

template <Escapes E>
inline constexpr auto kFieldReaders = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<std::optional<JournalRecord> (*)(Reader<E>&), kVariants>{&read_fields<E, I>...};
}(std::make_index_sequence<kVariants>{});

// The record `line` reads as, with its index in JournalRecord; nullopt for
// any line not in the written form with escapes E.
template <Escapes E>
std::optional<JournalRecord> read_line(std::string_view line, LineUtf8 utf8) {
  Reader<E> r(line, utf8);
  std::string_view tag;
  if (!r.literal("{\"kind\":\"") || !r.tag(tag)) return std::nullopt;
  for (size_t i = 0; i < kVariants; ++i) {
    if (kTags[i] == tag) return kFieldReaders<E>[i](r);
  }
  return std::nullopt;
}

}  // namespace brindle::written_form
