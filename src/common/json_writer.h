#pragma once
// Exact compact JSON writing. The output is deterministic: equal inputs give
// identical bytes, which the history mirror relies on when it compares payloads.
#include <cstdint>
#include <string>
#include <string_view>

namespace brindle {

// Appends s as a JSON string. Only '"' and '\\' are backslash-escaped, 0x08
// 0x09 0x0A 0x0C 0x0D become \b \t \n \f \r, every other byte below 0x20
// becomes \u00xx (lower-case hex); everything else ('/', 0x7F, UTF-8
// sequences) is copied unchanged. The caller supplies valid UTF-8.
void append_json_string(std::string& out, std::string_view s);

// Plain decimal digits: no sign, no leading zeros.
void append_json_u64(std::string& out, uint64_t v);

void append_json_bool(std::string& out, bool v);

// Writes one object into `out`: the constructor appends '{', every member
// call appends a comma unless it is the first member, then "key":value;
// close() appends '}'. No whitespace is ever written.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out);

  // Writes the separator and the key with its colon; the caller then appends
  // the value itself to out().
  void key(std::string_view k);

  void string(std::string_view k, std::string_view v);
  void u64(std::string_view k, uint64_t v);
  void boolean(std::string_view k, bool v);
  // v must already be one valid compact JSON value.
  void raw(std::string_view k, std::string_view v);

  void close();

  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace brindle
