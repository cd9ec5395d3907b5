// The fast reader of the line form the writer produces. Nearly every line a
// history listing reads is one the writer wrote and is whole, so reading that
// one form straight into the record, without the strict reader's kept values,
// makes reading journals nearly as fast as reading their bytes. Anything it
// does not recognise goes to the strict reader, which alone decides about
// every other line: refusing a line here is always safe, and a line is only
// accepted in a form the strict reader reads to the same record.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#include "common/utf8.h"
#include "engine/store/journal_line_readers.h"
#include "engine/store/journal_record_desc.h"

namespace brindle {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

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
unsigned leading_digits(uint64_t w) {
  const uint64_t non_digit = ((w - kOnes * '0') | (w + kOnes * (0x7f - '9'))) & kHighs;
  return non_digit == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(non_digit)) / 8;
}

// The value of the first n (1 to 8) digits of w: the digits are moved to
// the top bytes, which leaves zeros in front, then combined pairwise.
uint64_t digits_value(uint64_t w, unsigned n) {
  uint64_t d = (w - kOnes * '0') << (8 * (8 - n));
  d = d * 10 + (d >> 8);
  d = (((d & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
       (((d >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
      32;
  return d;
}

constexpr uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class WrittenLineReader {
 public:
  WrittenLineReader(std::string_view line, LineUtf8 utf8)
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
  // no tag and is left to the strict reader.
  bool tag(std::string_view& out) {
    const void* q = std::memchr(p_, '"', static_cast<size_t>(end_ - p_));
    if (q == nullptr) return false;
    out = std::string_view(p_, static_cast<size_t>(static_cast<const char*>(q) - p_));
    p_ = static_cast<const char*>(q) + 1;
    return true;
  }

  // ',"key":' before every field.
  bool key(std::string_view k) { return literal(",\"") && literal(k) && literal("\":"); }

  bool value(std::string& out) {
    if (!literal("\"")) return false;
    const char* p = p_;
    const char* const raw = p;
    const char* run = p;
    bool non_ascii = false;
    out.clear();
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
        out.append(run, p);
        p_ = p + 1;
        if (!escape(out)) return false;
        p = run = p_;
        continue;
      }
      ++p;
    }
    out.append(run, p);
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
  // After a backslash: the escapes the strict reader decodes, except
  // surrogates, whose pairing rules stay with it.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    const char e = *p_++;
    switch (e) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': {
        if (end_ - p_ < 4) return false;
        uint32_t cp = 0;
        for (int k = 0; k < 4; ++k) {
          const int h = hex_digit(*p_++);
          if (h < 0) return false;
          cp = cp * 16 + static_cast<uint32_t>(h);
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        append_utf8(out, static_cast<char32_t>(cp));
        return true;
      }
      default: return false;
    }
  }

  const char* p_;
  const char* const end_;
  const bool check_utf8_;
};

template <size_t I>
std::optional<JournalRecord> read_fields(WrittenLineReader& r) {
  using R = std::variant_alternative_t<I, JournalRecord>;
  std::optional<JournalRecord> out{std::in_place, std::in_place_index<I>};
  R& rec = std::get<I>(*out);
  const bool whole = std::apply([&](const auto&... f) { return (... && (r.key(f.key) && r.value(f.of(rec)))); },
                                RecordDesc<R>::fields);
  if (!whole || !r.literal("}") || !r.at_end()) return std::nullopt;
  return out;
}

using FieldsReader = std::optional<JournalRecord> (*)(WrittenLineReader&);

constexpr size_t kVariants = std::variant_size_v<JournalRecord>;

constexpr auto kTags = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, kVariants>{RecordDesc<std::variant_alternative_t<I, JournalRecord>>::tag...};
}(std::make_index_sequence<kVariants>{});

constexpr auto kReaders = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<FieldsReader, kVariants>{&read_fields<I>...};
}(std::make_index_sequence<kVariants>{});

}  // namespace

std::optional<JournalRecord> parse_written_journal_line(std::string_view line, LineUtf8 utf8) {
  WrittenLineReader r(line, utf8);
  std::string_view tag;
  if (!r.literal("{\"kind\":\"") || !r.tag(tag)) return std::nullopt;
  for (size_t i = 0; i < kVariants; ++i) {
    if (kTags[i] == tag) return kReaders[i](r);
  }
  return std::nullopt;
}

}  // namespace brindle
