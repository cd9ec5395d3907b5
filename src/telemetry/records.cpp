/*
 * Turns telemetry records into JSON text and back through one table of rows per record type, so
 * reading and writing share the same keys. A parse function first turns the whole text into a JSON
 * document, then read_object walks the record's table and fills a record that starts from its
 * defaults; the first failure ends the read. Writing goes through write_object, which runs the
 * same rows over a record and appends to a string. Events have a second table, a copy sorted by
 * key, used for writing alone. The tables are constants, so the functions share no changing state.
 */
#include "telemetry/records.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "common/fill_text.h"
#include "common/json.h"
#include "common/json_writer.h"
#include "common/strict_json.h"
#include "telemetry/file_store.h"
#include "telemetry/telemetry_texts.h"

namespace brindle::telemetry {
namespace {

// Unknown members may hold nested values; records themselves are flat.
constexpr size_t kMaxDepth = 32;

Status fail(std::string text) { return err(brindle::ErrorCode::kCorrupt, std::move(text)); }

// Shared first step of the three parse functions. Failures of the parser come back as kCorrupt
// with its own description, so callers see one code for text that is not acceptable JSON.
Result<Json> parse_document(std::string_view text) {
  // The JSON library skips a byte-order mark by itself; a stored record never has one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return err(brindle::ErrorCode::kCorrupt, "byte-order mark before the value");
  auto doc = parse_strict_json(text, kMaxDepth);
  if (!doc) return err(brindle::ErrorCode::kCorrupt, doc.error());
  return doc;
}

std::string invalid(std::string_view key, std::string_view expected) {
  return "invalid type for field `" + std::string(key) + "`, expected " + std::string(expected);
}

// Reads one field's value; `v` is never null here.
Status read_u64(const Json& v, std::string_view key, uint64_t& out) {
  // A value held as signed is also taken when it is not negative, so 5 reads whichever way it is
  // stored. -1 and 1.0 are refused.
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return {};
  }
  return fail(invalid(key, "u64"));
}

Status read_u32(const Json& v, std::string_view key, uint32_t& out) {
  uint64_t wide = 0;
  // Read at full width first, so that 4294967296 is refused instead of being cut to 0; 4294967295
  // still passes. The error names u32 in both cases, since the inner one would speak of u64.
  if (!read_u64(v, key, wide) || wide > UINT32_MAX) return fail(invalid(key, "u32"));
  out = static_cast<uint32_t>(wide);
  return {};
}

Status read_text(const Json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return fail(invalid(key, "a string"));
  out = v.get<std::string>();
  return {};
}

Status read_bool(const Json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return fail(invalid(key, "a boolean"));
  out = v.get<bool>();
  return {};
}

// `parse` maps the text to a value, or to nothing for a text it does not know. That fails the
// record instead of falling back to a default, and `out` then keeps its old value.
template <class E>
Status read_enum(const Json& v, std::string_view key, std::optional<E> (*parse)(std::string_view), E& out) {
  if (!v.is_string()) return fail(invalid(key, "a string"));
  auto e = parse(v.get_ref<const std::string&>());
  if (!e) return fail("unknown variant `" + v.get<std::string>() + "` for field `" + std::string(key) + "`");
  out = *e;
  return {};
}

// The optional forms: the value is set only when it reads.
template <class T>
Status read_optional(Status (*read)(const Json&, std::string_view, T&), const Json& v, std::string_view key,
                     std::optional<T>& out) {
  // Read into a local first: `read` needs a plain T, and a failed read must not leave `out`
  // holding a default value that looks like a real one.
  T value{};
  Status st = read(v, key, value);
  if (st) out = value;
  return st;
}
template <class E>
Status read_optional_enum(const Json& v, std::string_view key, std::optional<E> (*parse)(std::string_view),
                          std::optional<E>& out) {
  E value{};
  Status st = read_enum(v, key, parse, value);
  if (st) out = value;
  return st;
}

// Each record's fields are declared once, in declaration order: the key,
// whether it is required, how its value is read, and how it is written (an
// absent optional field writes nothing, key included). Missing required
// fields are reported in this order and the writers follow it; the upload
// body writes an Event by the same table sorted by key.
template <class R>
struct Field {
  const char* key;
  bool required;
  // Plain function pointers: the lambdas of the rows capture nothing and convert to them, which
  // lets the tables be constexpr.
  Status (*read)(const Json& v, R& r);  // v is not null
  void (*write)(JsonObjectWriter& w, const R& r);
};

// `r` brings the defaults, and an absent optional field leaves its default in place. The loop goes
// over the table and not over the object's members, so unknown keys are never looked at.
template <class R, size_t N>
Result<R> read_object(const Json& obj, const Field<R> (&fields)[N], R r) {
  if (!obj.is_object()) return err(brindle::ErrorCode::kCorrupt, "expected an object");
  for (const auto& f : fields) {
    auto it = obj.find(f.key);
    // Null means absent for an optional field only. For a required one it goes on to the reader,
    // which refuses it as a wrong type and not as a missing field.
    const bool absent = it == obj.end() || (!f.required && it->is_null());
    if (absent) {
      if (f.required) return err(brindle::ErrorCode::kCorrupt, "missing field `" + std::string(f.key) + "`");
      continue;
    }
    if (Status st = f.read(*it, r); !st) return std::move(st).take_error();
  }
  return r;
}

// Appends to `out` without clearing it, which event_list_to_json relies on. `Fields` is left open
// because the tables come both as plain arrays and as a std::array.
template <class R, class Fields>
void write_object(std::string& out, const Fields& fields, const R& r) {
  JsonObjectWriter w(out);
  for (const auto& f : fields) f.write(w, r);
  w.close();
}

// Works on a copy, so the declaration order of the source table stays intact. The keys are
// compared as string_views because comparing the pointers would order them by address. A key that
// is a prefix of another comes first: "event" before "event_id".
template <class R, size_t N>
constexpr std::array<Field<R>, N> sorted_by_key(const Field<R> (&fields)[N]) {
  std::array<Field<R>, N> out{};
  std::copy(std::begin(fields), std::end(fields), out.begin());
  std::sort(out.begin(), out.end(),
            [](const Field<R>& a, const Field<R>& b) { return std::string_view(a.key) < std::string_view(b.key); });
  return out;
}

// One row: the key is the member's name; `read` and `write` see the JSON
// value `v`, the writer `w` and the record `r`.
#define ROW(field, required, read, write)                                \
  {                                                                      \
    #field, required, [](const Json& v, auto& r) { return read; },       \
        [](JsonObjectWriter& w, const auto& r) { write; }                \
  }
// The short forms build the key and the member access from one name, so renaming a member also
// renames its key in the files.
#define U64(f) ROW(f, true, read_u64(v, #f, r.f), w.u64(#f, r.f))
#define U32(f) ROW(f, true, read_u32(v, #f, r.f), w.u64(#f, r.f))
#define TEXT(f) ROW(f, true, read_text(v, #f, r.f), w.string(#f, r.f))
#define BOOL(f) ROW(f, true, read_bool(v, #f, r.f), w.boolean(#f, r.f))
#define ENUM(f, parse) ROW(f, true, read_enum(v, #f, parse, r.f), w.string(#f, text_of(r.f)))
// The `if` in the write part is what leaves an empty optional out, key included.
#define OPTIONAL_U64(f) ROW(f, false, read_optional(read_u64, v, #f, r.f), if (r.f) w.u64(#f, *r.f))
#define OPTIONAL_U32(f) ROW(f, false, read_optional(read_u32, v, #f, r.f), if (r.f) w.u64(#f, *r.f))
#define OPTIONAL_ENUM(f, parse) \
  ROW(f, false, read_optional_enum(v, #f, parse, r.f), if (r.f) w.string(#f, text_of(*r.f)))

// Moving a row changes the bytes of the queue file. A new required row makes event lists stored
// without that key unreadable; an optional row does not.
constexpr Field<Event> kEventFields[] = {
    TEXT(event_id),
    TEXT(session_id),
    U64(ts),
    TEXT(version),
    TEXT(os),
    ENUM(event, parse_event_name),
    OPTIONAL_ENUM(feature, parse_feature_name),
    OPTIONAL_ENUM(outcome, parse_outcome),
    U64(runtime_ms),
    U64(visible_ms),
    U64(foreground_ms),
    OPTIONAL_U64(duration_ms),
    OPTIONAL_U32(count),
    OPTIONAL_ENUM(error_code, parse_error_code),
    OPTIONAL_ENUM(exit_reason, parse_exit_reason),
    BOOL(is_test),
};
// Starts with "count", where the declared order starts with "event_id".
constexpr auto kEventFieldsSorted = sorted_by_key(kEventFields);

// Every row is required, so a snapshot that lacks even one key is refused as a whole.
constexpr Field<SessionSnapshot> kSnapshotFields[] = {
    U32(pid),
    U64(process_create_identity),
    TEXT(session_id),
    TEXT(version),
    BOOL(is_test),
    BOOL(clean),
    BOOL(update_intent),
    U64(runtime_ms),
    U64(visible_ms),
    U64(foreground_ms),
    U64(last_ts),
};

constexpr Field<Prefs> kPrefsFields[] = {
    BOOL(enabled),
    // Optional on reading (0 when missing), always written.
    ROW(discard_before_ms, false, read_u64(v, "discard_before_ms", r.discard_before_ms),
        w.u64("discard_before_ms", r.discard_before_ms)),
};

#undef ROW
#undef U64
#undef U32
#undef TEXT
#undef BOOL
#undef ENUM
#undef OPTIONAL_U64
#undef OPTIONAL_U32
#undef OPTIONAL_ENUM

}  // namespace

void event_to_json(std::string& out, const Event& e, KeyOrder order) {
  if (order == KeyOrder::kSorted) {
    write_object(out, kEventFieldsSorted, e);
  } else {
    write_object(out, kEventFields, e);
  }
}

// An empty list gives "[]", which parse_event_list reads back as an empty list.
std::string event_list_to_json(const std::vector<Event>& events) {
  std::string out;
  // An estimate of 320 bytes an event plus the two brackets, to save regrowth; longer events still
  // fit, as the string grows.
  out.reserve(events.size() * 320 + 2);
  out.push_back('[');
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out.push_back(',');
    event_to_json(out, events[i]);
  }
  out.push_back(']');
  return out;
}

std::string session_snapshot_to_json(const SessionSnapshot& s) {
  std::string out;
  write_object(out, kSnapshotFields, s);
  return out;
}

std::string prefs_to_json(bool enabled, uint64_t discard_before_ms) {
  std::string out;
  write_object(out, kPrefsFields, Prefs{enabled, discard_before_ms});
  return out;
}

// All or nothing: one bad event fails the list, and no partial result is returned. The index in
// the error counts from 0, so a third event without a timestamp gives "event 2: missing field
// `ts`".
Result<std::vector<Event>> parse_event_list(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::move(doc).take_error();
  if (!doc->is_array()) return err(brindle::ErrorCode::kCorrupt, "expected an array of events");
  std::vector<Event> events;
  events.reserve(doc->size());
  for (size_t i = 0; i < doc->size(); ++i) {
    auto e = read_object((*doc)[i], kEventFields, Event{});
    if (!e) return err(brindle::ErrorCode::kCorrupt, "event " + std::to_string(i) + ": " + e.error());
    events.push_back(std::move(*e));
  }
  return events;
}

Result<SessionSnapshot> parse_session_snapshot(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::move(doc).take_error();
  return read_object(*doc, kSnapshotFields, SessionSnapshot{});
}

Result<Prefs> parse_prefs(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::move(doc).take_error();
  // The 0 stands when discard_before_ms is missing or null. The `true` never stands in for a
  // missing `enabled`, since that field is required.
  return read_object(*doc, kPrefsFields, Prefs{true, 0});
}

}  // namespace brindle::telemetry
