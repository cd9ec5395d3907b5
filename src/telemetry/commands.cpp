/*
 * Connects the page's telemetry commands to the worker behind the telemetry handle. Recording and
 * error reports are checked against the vocabulary, posted and forgotten, while the two setters
 * post a command with a reply sender and wait for the worker's answer. The handle's enabled flag
 * is shared state: reports are dropped while it is false, and it changes here only after the
 * worker has confirmed a new value.
 */
#include "telemetry/commands.h"

#include "telemetry/vocabulary.h"

namespace brindle::telemetry {

Json telemetry_get_state(TelemetryState& state) {
  Json out = Json::object();
  auto handle = clone_telemetry_handle(state);
  // Without a handle, telemetry reads as disabled and not ready rather than as an error.
  out["enabled"] = handle ? handle->enabled->load() : false;
  out["ready"] = handle != nullptr;
  return out;
}

void record_feature_event(TelemetryState& state, const std::string& feature, const std::optional<std::string>& outcome,
                          std::optional<uint64_t> duration_ms, std::optional<uint32_t> count) {
  // Unknown names, a missing handle and disabled telemetry all end silently, so the page still
  // gets null and cannot tell that the event was dropped.
  if (!parse_feature_name(feature)) return;
  if (outcome && !parse_outcome(*outcome)) return;
  auto handle = clone_telemetry_handle(state);
  if (!handle || !handle->enabled->load()) return;
  post_command(*handle, RecordCmd{feature, outcome, duration_ms, count});
}

void report_error(TelemetryState& state, const std::string& error_code) {
  if (!parse_error_code(error_code)) return;
  auto handle = clone_telemetry_handle(state);
  if (!handle || !handle->enabled->load()) return;
  post_command(*handle, ReportErrorCmd{error_code});
}

// Two results are nested: the outer one fails when no reply was obtained, the inner one is the
// worker's own answer. The flag takes the value the worker returned, not the one requested, and
// stays as it was on either failure.
Result<bool> send_enabled_and_wait(const TelemetryHandle& handle, bool enabled) {
  auto r = post_and_wait<Result<bool>>(
      handle, [enabled](ReplySender<Result<bool>> tx) { return WorkerCommand(SetEnabledCmd{enabled, std::move(tx)}); });
  if (!r) return std::move(r).take_error();
  if (r->ok()) handle.enabled->exchange(r->value());
  return std::move(*r);
}

Status send_update_intent_and_wait(const TelemetryHandle& handle, bool value) {
  auto r = post_and_wait<Status>(
      handle, [value](ReplySender<Status> tx) { return WorkerCommand(SetUpdateIntentCmd{value, std::move(tx)}); });
  if (!r) return std::move(r).take_error();
  return std::move(*r);
}

std::vector<CommandEntry> telemetry_command_entries(TelemetryState& state) {
  using M = CommandMode;
  // The handlers keep this pointer, so the state must outlive the returned entries.
  TelemetryState* s = &state;
  return {
      {"telemetry_record", M::kSync,
       [s](CommandCall& c) -> Result<Json> {
         auto feature = c.args.text("feature");
         if (!feature) return std::move(feature).take_error();
         // The outer result tells whether the argument was well formed, the inner optional whether
         // it was given; one dereference therefore passes the optional on.
         auto outcome = c.args.optional_text("outcome");
         if (!outcome) return std::move(outcome).take_error();
         auto duration = c.args.optional_u64("durationMs");
         if (!duration) return std::move(duration).take_error();
         auto count = c.args.optional_u32("count");
         if (!count) return std::move(count).take_error();
         record_feature_event(*s, *feature, *outcome, *duration, *count);
         return Json(nullptr);
       }},
      {"telemetry_report_error", M::kSync,
       [s](CommandCall& c) -> Result<Json> {
         auto code = c.args.text("errorCode");
         if (!code) return std::move(code).take_error();
         report_error(*s, *code);
         return Json(nullptr);
       }},
      {"telemetry_get_state", M::kSync, [s](CommandCall&) -> Result<Json> { return telemetry_get_state(*s); }},
      {"telemetry_set_enabled", M::kAsync,
       [s](CommandCall& c) -> Result<Json> {
         auto enabled = c.args.boolean("enabled");
         if (!enabled) return std::move(enabled).take_error();
         // Unlike the recording commands, a setter reports a missing handle as an error, since the
         // page expects its change to take effect.
         auto handle = get_telemetry_handle(*s);
         if (!handle) return std::move(handle).take_error();
         Result<bool> r = err(kTelemetryTaskJoinFailed);
         // An exception while posting or waiting becomes an ordinary error answer instead of
         // leaving the handler.
         try {
           r = send_enabled_and_wait(**handle, *enabled);
         } catch (...) {
           return err(kTelemetryTaskJoinFailed);
         }
         if (!r) return std::move(r).take_error();
         Json out = Json::object();
         // The answer carries the state the worker confirmed, which the page should show in place
         // of its request.
         out["enabled"] = *r;
         return out;
       }},
      {"telemetry_set_update_intent", M::kAsync,
       [s](CommandCall& c) -> Result<Json> {
         auto value = c.args.boolean("value");
         if (!value) return std::move(value).take_error();
         auto handle = get_telemetry_handle(*s);
         if (!handle) return std::move(handle).take_error();
         Status r = err(kTelemetryTaskJoinFailed);
         try {
           r = send_update_intent_and_wait(**handle, *value);
         } catch (...) {
           return err(kTelemetryTaskJoinFailed);
         }
         if (!r) return std::move(r).take_error();
         return Json(nullptr);
       }},
  };
}

}  // namespace brindle::telemetry
