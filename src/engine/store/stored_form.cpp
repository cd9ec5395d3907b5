#include "engine/store/stored_form.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/store/journal_record.h"
#include "engine/store/journal_record_desc.h"

namespace brindle {
namespace {

// Walks a line against the writer's output rules (common/json_writer.h):
// members in declaration order, no white space, each value in the one form
// the writer gives it.
class StoredFormReader {
 public:
  explicit StoredFormReader(std::string_view in) : in_(in) {}

  bool at_end() const { return pos_ == in_.size(); }

  bool literal(std::string_view s) {
    if (in_.compare(pos_, s.size(), s) != 0) return false;
    pos_ += s.size();
    return true;
  }

  // ,"key": — keys are plain ASCII names the writer copies unescaped.
  bool member_key(std::string_view key) { return literal(",\"") && literal(key) && literal("\":"); }

  // The bytes of a string up to its closing quote, as the writer escapes
  // them: '"' and '\\' by a backslash, 0x08 0x09 0x0A 0x0C 0x0D by their
  // letters, every other byte below 0x20 as \u00xx in lower-case hex, and
  // nothing else.
  bool string_value() {
    if (!literal("\"")) return false;
    while (pos_ < in_.size()) {
      const unsigned char c = static_cast<unsigned char>(in_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (pos_ >= in_.size()) return false;
      const char e = in_[pos_++];
      if (e == '"' || e == '\\' || e == 'b' || e == 't' || e == 'n' || e == 'f' || e == 'r') continue;
      if (e != 'u' || !literal("00") || pos_ + 2 > in_.size()) return false;
      const int hi = lower_hex(in_[pos_]), lo = lower_hex(in_[pos_ + 1]);
      pos_ += 2;
      if (hi < 0 || lo < 0) return false;
      const int byte = hi * 16 + lo;
      if (byte >= 0x20 || byte == 0x08 || byte == 0x09 || byte == 0x0A || byte == 0x0C || byte == 0x0D) return false;
    }
    return false;
  }

  // Plain decimal digits without leading zeros, within 64 bits unsigned.
  bool u64_value() {
    const char* first = in_.data() + pos_;
    const char* last = in_.data() + in_.size();
    if (first == last || *first < '0' || *first > '9') return false;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc()) return false;
    if (*first == '0' && end - first > 1) return false;
    pos_ += static_cast<size_t>(end - first);
    return true;
  }

  bool bool_value() { return literal("true") || literal("false"); }

  bool identity_value() {
    return literal("{\"volume_serial\":") && u64_value() && literal(",\"file_index\":") && u64_value() &&
           literal("}");
  }

  template <class M>
  bool value() {
    if constexpr (std::is_same_v<M, std::string>) {
      return string_value();
    } else if constexpr (std::is_same_v<M, uint64_t>) {
      return u64_value();
    } else if constexpr (std::is_same_v<M, bool>) {
      return bool_value();
    } else {
      static_assert(std::is_same_v<M, FileIdentity>, "a field type the writer has no stored form for");
      return identity_value();
    }
  }

  // Every member of record type R after its kind, then the closing brace.
  template <class R>
  bool members() {
    using D = RecordDesc<R>;
    const bool all = std::apply(
        [&](const auto&... f) {
          return ((member_key(f.key) && value<std::decay_t<decltype(f.of(std::declval<const R&>()))>>()) && ...);
        },
        D::fields);
    return all && literal("}") && at_end();
  }

 private:
  static int lower_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// Matches the tag that follows {"kind":" against each record type in turn.
template <size_t I = 0>
std::optional<std::string_view> match_record(StoredFormReader& r, std::string_view line) {
  if constexpr (I == std::variant_size_v<JournalRecord>) {
    return std::nullopt;
  } else {
    using R = std::variant_alternative_t<I, JournalRecord>;
    constexpr std::string_view tag = RecordDesc<R>::tag;
    constexpr std::string_view head = "{\"kind\":\"";
    if (line.size() > head.size() + tag.size() && line.compare(head.size(), tag.size(), tag) == 0 &&
        line[head.size() + tag.size()] == '"') {
      if (r.literal(head) && r.literal(tag) && r.literal("\"") && r.members<R>()) return tag;
      return std::nullopt;
    }
    return match_record<I + 1>(r, line);
  }
}

}  // namespace

std::optional<std::string_view> stored_form_kind(std::string_view line) {
  StoredFormReader reader(line);
  return match_record(reader, line);
}

}  // namespace brindle
