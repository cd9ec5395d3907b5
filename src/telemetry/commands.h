#pragma once
// The page's five telemetry commands. telemetry_record,
// telemetry_report_error and telemetry_get_state run inline and only post;
// telemetry_set_enabled and telemetry_set_update_intent run as tasks that
// wait at most one second for the worker's reply.
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "lib/dispatcher.h"
#include "telemetry/handle.h"

namespace brindle::telemetry {

std::vector<CommandEntry> telemetry_command_entries(TelemetryState& state);

// {"enabled": shared flag, "ready": true}, or {"enabled":false,"ready":false}.
Json telemetry_get_state(TelemetryState& state);
// Checks the texts, then posts Record when telemetry runs and is on.
void record_feature_event(TelemetryState& state, const std::string& feature, const std::optional<std::string>& outcome,
                          std::optional<uint64_t> duration_ms, std::optional<uint32_t> count);
void report_error(TelemetryState& state, const std::string& error_code);
// The replied state, stored into the shared flag before it is returned.
Result<bool> send_enabled_and_wait(const TelemetryHandle& handle, bool enabled);
Status send_update_intent_and_wait(const TelemetryHandle& handle, bool value);

}  // namespace brindle::telemetry
