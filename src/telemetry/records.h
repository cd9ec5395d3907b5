#pragma once
// Telemetry's records and their exact JSON forms.
//
// Writing: compact, no white space, keys in declaration order, an absent
// optional Event field left out (never null), integers in plain decimal,
// strings escaped as append_json_string does. Equal records give equal bytes.
//
// Reading: white space around tokens; nothing but white space after the
// value; no byte-order mark, comments or trailing commas; members in any
// order; unknown keys skipped (their value must still be JSON); a key given
// twice, a wrong type, an unknown enumeration text or a missing required
// field fails the whole document. For an optional field null means absent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "telemetry/vocabulary.h"

namespace brindle::telemetry {

struct Event {
  std::string event_id;
  std::string session_id;
  uint64_t ts = 0;
  std::string version;
  std::string os;
  EventName event = EventName::kSessionStart;
  std::optional<FeatureName> feature;
  std::optional<Outcome> outcome;
  uint64_t runtime_ms = 0;
  uint64_t visible_ms = 0;
  uint64_t foreground_ms = 0;
  std::optional<uint64_t> duration_ms;
  std::optional<uint32_t> count;
  std::optional<ErrorCode> error_code;
  std::optional<ExitReason> exit_reason;
  bool is_test = false;

  bool operator==(const Event&) const = default;
};

struct SessionSnapshot {
  uint32_t pid = 0;
  uint64_t process_create_identity = 0;
  std::string session_id;
  std::string version;
  bool is_test = false;
  bool clean = false;
  bool update_intent = false;
  uint64_t runtime_ms = 0;
  uint64_t visible_ms = 0;
  uint64_t foreground_ms = 0;
  uint64_t last_ts = 0;

  bool operator==(const SessionSnapshot&) const = default;
};

struct Prefs {
  bool enabled = true;
  uint64_t discard_before_ms = 0;

  bool operator==(const Prefs&) const = default;
};

// Largest files the readers take; a larger one counts as unreadable. The
// running queue never serializes beyond 1 MiB, so these leave room for any
// file the program wrote and refuse files it could not have written.
inline constexpr uint64_t kQueueFileMaxBytes = 4u << 20;
inline constexpr uint64_t kSmallFileMaxBytes = 64u << 10;

// Declaration order is that of "queue.json"; the upload body lists an event's
// members sorted by key (byte order). The members and values are the same.
enum class KeyOrder { kDeclaration, kSorted };
void event_to_json(std::string& out, const Event& e, KeyOrder order = KeyOrder::kDeclaration);
std::string event_list_to_json(const std::vector<Event>& events);
std::string session_snapshot_to_json(const SessionSnapshot& s);
std::string prefs_to_json(bool enabled, uint64_t discard_before_ms);

// Error: the reader's description, for the caller to prefix.
Result<std::vector<Event>> parse_event_list(std::string_view text);
Result<SessionSnapshot> parse_session_snapshot(std::string_view text);
Result<Prefs> parse_prefs(std::string_view text);

}  // namespace brindle::telemetry
