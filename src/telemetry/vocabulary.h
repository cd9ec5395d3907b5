#pragma once
// The five closed enumerations of telemetry. Each value has exactly one text,
// its only form outside the program; parsing is exact (same bytes, same
// length, case-sensitive) and every written value reads back as itself.
#include <cstdint>
#include <optional>
#include <string_view>

namespace brindle::telemetry {

enum class EventName : uint8_t {
  kSessionStart,
  kSessionHeartbeat,
  kSessionEnd,
  kWindowHidden,
  kWindowShown,
  kFeature,
  kError,
  kAbnormalExit,
};

enum class FeatureName : uint8_t {
  kPickFolder, kRefresh, kPreview, kRename, kUndo, kHistory, kFilter, kPresetSave, kPresetApply,
  kPresetDelete, kRuleAdd, kRuleRemove, kRuleReorder, kRuleAffix, kRuleReplace, kRuleNumber,
  kModeSimple, kModeAdvanced, kAiGenerate, kAiExample, kAiCancel, kLanguageChange, kUpdateCheck,
  kUpdateInstall, kSettingsOpen,
};

enum class Outcome : uint8_t { kStarted, kSuccess, kFailure, kCancelled, kBlocked };

enum class ErrorCode : uint8_t {
  kJsError,
  kJsTypeError,
  kJsRangeError,
  kJsSyntaxError,
  kJsReferenceError,
  kJsRejection,
  kNativePanic,
  kUncleanExit,
};

enum class ExitReason : uint8_t { kUserQuit, kUpdate, kUnknown };

inline constexpr size_t kEventNameCount = 8;
inline constexpr size_t kFeatureNameCount = 25;
inline constexpr size_t kOutcomeCount = 5;
inline constexpr size_t kErrorCodeCount = 8;
inline constexpr size_t kExitReasonCount = 3;

std::string_view text_of(EventName v);
std::string_view text_of(FeatureName v);
std::string_view text_of(Outcome v);
std::string_view text_of(ErrorCode v);
std::string_view text_of(ExitReason v);

std::optional<FeatureName> parse_feature_name(std::string_view text);
std::optional<Outcome> parse_outcome(std::string_view text);
std::optional<ErrorCode> parse_error_code(std::string_view text);
// Only the record readers use these two: the program alone chooses them.
std::optional<EventName> parse_event_name(std::string_view text);
std::optional<ExitReason> parse_exit_reason(std::string_view text);

}  // namespace brindle::telemetry
