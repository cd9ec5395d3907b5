#include "telemetry/records.h"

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

template <class E>
Status read_enum(const Json& v, std::string_view key, std::optional<E> (*parse)(std::string_view), E& out) {
  if (!v.is_string()) return fail(invalid(key, "a string"));
  auto e = parse(v.get_ref<const std::string&>());
  if (!e) return fail("unknown variant `" + v.get<std::string>() + "` for field `" + std::string(key) + "`");
  out = *e;
  return {};
}

// Fields are declared once per record: the key, whether it is required, and
// how its value is read. Missing required fields are reported in declaration
// order.
template <class R>
struct Field {
  const char* key;
  bool required;
  Status (*read)(const Json& v, R& r);  // v is not null
};

template <class R, size_t N>
Result<R> read_object(const Json& obj, const Field<R> (&fields)[N], R r) {
  if (!obj.is_object()) return err(brindle::ErrorCode::kCorrupt, "expected an object");
  for (const auto& f : fields) {
    auto it = obj.find(f.key);
    const bool absent = it == obj.end() || (!f.required && it->is_null());
    if (absent) {
      if (f.required) return err(brindle::ErrorCode::kCorrupt, "missing field `" + std::string(f.key) + "`");
      continue;
    }
    if (Status st = f.read(*it, r); !st) return std::move(st).take_error();
  }
  return r;
}

#define U64(field) [](const Json& v, auto& r) { return read_u64(v, #field, r.field); }
#define TEXT(field) [](const Json& v, auto& r) { return read_text(v, #field, r.field); }
#define BOOL(field) [](const Json& v, auto& r) { return read_bool(v, #field, r.field); }

const Field<Event> kEventFields[] = {
    {"event_id", true, TEXT(event_id)},
    {"session_id", true, TEXT(session_id)},
    {"ts", true, U64(ts)},
    {"version", true, TEXT(version)},
    {"os", true, TEXT(os)},
    {"event", true, [](const Json& v, Event& r) { return read_enum(v, "event", parse_event_name, r.event); }},
    {"feature", false,
     [](const Json& v, Event& r) {
       FeatureName f{};
       Status st = read_enum(v, "feature", parse_feature_name, f);
       if (st) r.feature = f;
       return st;
     }},
    {"outcome", false,
     [](const Json& v, Event& r) {
       Outcome o{};
       Status st = read_enum(v, "outcome", parse_outcome, o);
       if (st) r.outcome = o;
       return st;
     }},
    {"runtime_ms", true, U64(runtime_ms)},
    {"visible_ms", true, U64(visible_ms)},
    {"foreground_ms", true, U64(foreground_ms)},
    {"duration_ms", false,
     [](const Json& v, Event& r) {
       uint64_t d = 0;
       Status st = read_u64(v, "duration_ms", d);
       if (st) r.duration_ms = d;
       return st;
     }},
    {"count", false,
     [](const Json& v, Event& r) {
       uint32_t c = 0;
       Status st = read_u32(v, "count", c);
       if (st) r.count = c;
       return st;
     }},
    {"error_code", false,
     [](const Json& v, Event& r) {
       ErrorCode c{};
       Status st = read_enum(v, "error_code", parse_error_code, c);
       if (st) r.error_code = c;
       return st;
     }},
    {"exit_reason", false,
     [](const Json& v, Event& r) {
       ExitReason x{};
       Status st = read_enum(v, "exit_reason", parse_exit_reason, x);
       if (st) r.exit_reason = x;
       return st;
     }},
    {"is_test", true, BOOL(is_test)},
};

const Field<SessionSnapshot> kSnapshotFields[] = {
    {"pid", true, [](const Json& v, SessionSnapshot& r) { return read_u32(v, "pid", r.pid); }},
    {"process_create_identity", true, U64(process_create_identity)},
    {"session_id", true, TEXT(session_id)},
    {"version", true, TEXT(version)},
    {"is_test", true, BOOL(is_test)},
    {"clean", true, BOOL(clean)},
    {"update_intent", true, BOOL(update_intent)},
    {"runtime_ms", true, U64(runtime_ms)},
    {"visible_ms", true, U64(visible_ms)},
    {"foreground_ms", true, U64(foreground_ms)},
    {"last_ts", true, U64(last_ts)},
};

const Field<Prefs> kPrefsFields[] = {
    {"enabled", true, BOOL(enabled)},
    {"discard_before_ms", false, U64(discard_before_ms)},
};

#undef U64
#undef TEXT
#undef BOOL

}  // namespace

void event_to_json(std::string& out, const Event& e) {
  JsonObjectWriter w(out);
  w.string("event_id", e.event_id);
  w.string("session_id", e.session_id);
  w.u64("ts", e.ts);
  w.string("version", e.version);
  w.string("os", e.os);
  w.string("event", text_of(e.event));
  if (e.feature) w.string("feature", text_of(*e.feature));
  if (e.outcome) w.string("outcome", text_of(*e.outcome));
  w.u64("runtime_ms", e.runtime_ms);
  w.u64("visible_ms", e.visible_ms);
  w.u64("foreground_ms", e.foreground_ms);
  if (e.duration_ms) w.u64("duration_ms", *e.duration_ms);
  if (e.count) w.u64("count", *e.count);
  if (e.error_code) w.string("error_code", text_of(*e.error_code));
  if (e.exit_reason) w.string("exit_reason", text_of(*e.exit_reason));
  w.boolean("is_test", e.is_test);
  w.close();
}

std::string event_list_to_json(const std::vector<Event>& events) {
  std::string out;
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
  JsonObjectWriter w(out);
  w.u64("pid", s.pid);
  w.u64("process_create_identity", s.process_create_identity);
  w.string("session_id", s.session_id);
  w.string("version", s.version);
  w.boolean("is_test", s.is_test);
  w.boolean("clean", s.clean);
  w.boolean("update_intent", s.update_intent);
  w.u64("runtime_ms", s.runtime_ms);
  w.u64("visible_ms", s.visible_ms);
  w.u64("foreground_ms", s.foreground_ms);
  w.u64("last_ts", s.last_ts);
  w.close();
  return out;
}

std::string prefs_to_json(bool enabled, uint64_t discard_before_ms) {
  std::string out;
  JsonObjectWriter w(out);
  w.boolean("enabled", enabled);
  w.u64("discard_before_ms", discard_before_ms);
  w.close();
  return out;
}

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
  return read_object(*doc, kPrefsFields, Prefs{true, 0});
}

Result<std::optional<SessionSnapshot>> read_session_snapshot(const std::filesystem::path& session_dir) {
  auto bytes = read_small_file(session_dir / "snapshot.json", kSmallFileMaxBytes);
  if (!bytes) {
    if (bytes.is(brindle::ErrorCode::kNotFound)) return std::optional<SessionSnapshot>();
    return err(bytes.code(), fill_text(kReadSnapshotFailed, bytes.error()));
  }
  auto s = parse_session_snapshot(*bytes);
  if (!s) return err(brindle::ErrorCode::kCorrupt, fill_text(kParseSnapshot, s.error()));
  return std::optional<SessionSnapshot>(std::move(*s));
}

}  // namespace brindle::telemetry
