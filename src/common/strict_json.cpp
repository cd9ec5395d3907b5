/*
 * Builds a JSON tree from the library's parse events instead of letting the library build it, so
 * that repeated keys and deep nesting can stop the parse. Each event places its value into the
 * innermost open container, and a callback that returns false ends parsing with the reason in
 * error_. The iterator and the event handler share one byte count owned by parse_strict_json. The
 * field readers then look up one member each and report absence and wrong type as separate errors.
 */
#include "common/strict_json.h"

#include <iterator>
#include <vector>

namespace brindle {
namespace {

// Input iterator over the text that records how many bytes the parser has
// consumed, so that errors raised from SAX callbacks can name a position.
struct CountingIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Points outside the iterator because the parser works on copies: every copy must advance the
  // same count.
  size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIter& operator++() {
    ++p;
    ++*consumed;
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIter& o) const { return p == o.p; }
  bool operator!=(const CountingIter& o) const { return p != o.p; }
};

class StrictSax {
 public:
  StrictSax(size_t max_depth, const size_t* consumed) : max_depth_(max_depth), consumed_(consumed) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Json& obj = *stack_.back();
    if (obj.contains(k)) return fail("duplicate key `" + k + "`");
    // Held until the value's own event arrives, since place() needs both. A nested object may
    // reuse the field because the outer key is consumed when that object is placed.
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos) {
      what.erase(0, p + 2);
    }
    error_ = what;
    return false;
  }

  Json root;
  std::string error_;

 private:
  bool fail(std::string msg) {
    error_ = std::move(msg) + " at byte " + std::to_string(*consumed_);
    return false;
  }

  // Places v into the current container (or as the root) and returns where it
  // now lives.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // key() has refused duplicates, so this inserts a new member and the returned iterator points
    // at v.
    auto it = top.emplace(std::move(pending_key_), std::move(v)).first;
    return &it.value();
  }

  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Json&& container) {
    // Checked before the container is placed. With max_depth 2, "[[1]]" passes, and a third "["
    // finds two open containers and fails. A limit of 0 still admits a bare number or string.
    if (stack_.size() + 1 > max_depth_) {
      return fail("nesting deeper than " + std::to_string(max_depth_) + " levels");
    }
    // The empty container goes into the tree first and is filled in place through this pointer, so
    // closing it only has to pop the stack.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  size_t max_depth_;
  const size_t* consumed_;
  // Open containers, outermost first. Inserting into the innermost one may
  // move its elements, but never an ancestor: an ancestor only changes after
  // the child it holds has closed.
  std::vector<Json*> stack_;
  std::string pending_key_;
};

// T only selects the Result type the caller returns; the error itself does not depend on it.
template <class T>
Result<T> type_error(std::string_view key, const char* what) {
  return err("invalid type for field `" + std::string(key) + "`, expected " + what);
}

// The pointer refers into obj and is valid only while obj is unchanged. A value that is not an
// object gives null too, so the readers report it as a missing field.
const Json* find_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

}  // namespace

Result<Json> parse_strict_json(std::string_view text, size_t max_depth) {
  size_t consumed = 0;
  CountingIter first{text.data(), &consumed};
  CountingIter last{text.data() + text.size(), &consumed};
  StrictSax sax(max_depth, &consumed);
  bool ok = false;
  try {
    // The last two arguments demand that the whole input is consumed and make comments a syntax
    // error.
    ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // Exceptions stop here, so callers see a failed Result instead.
    return err(e.what());
  }
  if (!ok) return err(sax.error_.empty() ? "invalid JSON" : sax.error_);
  return std::move(sax.root);
}

Result<std::string> json_get_string(const Json& obj, std::string_view key) {
  const Json* v = find_member(obj, key);
  if (v == nullptr) return err(missing(key));
  if (!v->is_string()) return type_error<std::string>(key, "a string");
  return v->get<std::string>();
}

// A number written as 1.0 is stored as a float and refused, although it is whole. "-0" is stored
// as signed and reads as 0.
Result<uint64_t> json_get_u64(const Json& obj, std::string_view key) {
  const Json* v = find_member(obj, key);
  if (v == nullptr) return err(missing(key));
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // A non-negative value that the parser stored as signed.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return type_error<uint64_t>(key, "u64");
}

Result<int64_t> json_get_i64(const Json& obj, std::string_view key) {
  const Json* v = find_member(obj, key);
  if (v == nullptr) return err(missing(key));
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    // 9223372036854775807 passes; one more is refused, since the cast would turn it negative.
    if (u > static_cast<uint64_t>(INT64_MAX)) return type_error<int64_t>(key, "i64");
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return type_error<int64_t>(key, "i64");
}

Result<bool> json_get_bool(const Json& obj, std::string_view key) {
  const Json* v = find_member(obj, key);
  if (v == nullptr) return err(missing(key));
  if (!v->is_boolean()) return type_error<bool>(key, "a boolean");
  return v->get<bool>();
}

}  // namespace brindle
