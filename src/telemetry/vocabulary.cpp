/*
 * Converts telemetry enumerators to their texts and back through one constant table per
 * enumeration. A text's position in its table is the numeric value of its enumerator: text_of uses
 * the value as an index, and the parse functions search the same table and turn the position they
 * find into the enumerator. Editing a table therefore changes both directions together.
 */
#include "telemetry/vocabulary.h"

#include <array>

namespace brindle::telemetry {
namespace {

// The order must match the enumerators in the header, here and in the tables below. An entry
// beyond the count does not compile, but a missing one leaves an empty text at the end, which an
// empty input would then match.
constexpr std::array<std::string_view, kEventNameCount> kEventNames = {
    "session_start", "session_heartbeat", "session_end", "window_hidden",
    "window_shown",  "feature",           "error",       "abnormal_exit"};

constexpr std::array<std::string_view, kFeatureNameCount> kFeatureNames = {
    "pick_folder",   "refresh",     "preview",      "rename",        "undo",
    "history",       "filter",      "preset_save",  "preset_apply",  "preset_delete",
    "rule_add",      "rule_remove", "rule_reorder", "rule_affix",    "rule_replace",
    "rule_number",   "mode_simple", "mode_advanced", "ai_generate",  "ai_example",
    "ai_cancel",     "language_change", "update_check", "update_install", "settings_open"};

constexpr std::array<std::string_view, kOutcomeCount> kOutcomes = {"started", "success", "failure", "cancelled",
                                                                   "blocked"};

constexpr std::array<std::string_view, kErrorCodeCount> kErrorCodes = {
    "js_error",          "js_type_error", "js_range_error", "js_syntax_error",
    "js_reference_error", "js_rejection", "native_panic",   "unclean_exit"};

constexpr std::array<std::string_view, kExitReasonCount> kExitReasons = {"user_quit", "update", "unknown"};

// The tables are short; comparing lengths first keeps the search cheap and
// it allocates nothing.
template <class E, size_t N>
std::optional<E> find(const std::array<std::string_view, N>& table, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    // In kFeatureNames, "preview" is found at position 2 and becomes kPreview.
    if (table[i].size() == text.size() && table[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// The value must be a declared enumerator, since the index is not range-checked. The views refer
// to string literals, so they stay valid for the whole run.
std::string_view text_of(EventName v) { return kEventNames[static_cast<size_t>(v)]; }
std::string_view text_of(FeatureName v) { return kFeatureNames[static_cast<size_t>(v)]; }
std::string_view text_of(Outcome v) { return kOutcomes[static_cast<size_t>(v)]; }
std::string_view text_of(ErrorCode v) { return kErrorCodes[static_cast<size_t>(v)]; }
std::string_view text_of(ExitReason v) { return kExitReasons[static_cast<size_t>(v)]; }

std::optional<FeatureName> parse_feature_name(std::string_view t) { return find<FeatureName>(kFeatureNames, t); }
std::optional<Outcome> parse_outcome(std::string_view t) { return find<Outcome>(kOutcomes, t); }
std::optional<ErrorCode> parse_error_code(std::string_view t) { return find<ErrorCode>(kErrorCodes, t); }
std::optional<EventName> parse_event_name(std::string_view t) { return find<EventName>(kEventNames, t); }
std::optional<ExitReason> parse_exit_reason(std::string_view t) { return find<ExitReason>(kExitReasons, t); }

}  // namespace brindle::telemetry
