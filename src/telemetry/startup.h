#pragma once
// Telemetry start-up: prepares the folder and the preferences, opens the
// run's first session, starts the worker thread "telemetry" and registers
// the handle. A failure leaves telemetry not ready for the whole run,
// silently.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "telemetry/clock.h"
#include "telemetry/handle.h"
#include "telemetry/upload.h"

namespace brindle::telemetry {

inline constexpr size_t kVersionMaxLen = 32;
inline constexpr const char* kSelfTestVariable = "BRINDLE_TELEMETRY_SELFTEST";

struct TelemetryConfig {
  // The telemetry folder; nullopt: "telemetry" in the local data folder
  // ($XDG_STATE_HOME/com.brindle.trellis). Opened by this path once, at
  // start; the handle and the worker hold that folder from then on.
  std::optional<std::filesystem::path> base_dir;
  std::string version;
  bool is_test = false;
  const Clock* clock = &system_clock();
  Timing timing;
  UploadConfig upload;
};

// True only when the variable holds exactly "1".
bool selftest_from_env();

// The default configuration of this program: its version, the self-test
// mark from the environment, the given upload origin and CA file.
TelemetryConfig default_telemetry_config(std::string version, std::string origin, std::string ca_file);

// Runs on a thread that may block. The handle, or the first failure's text.
Result<std::shared_ptr<const TelemetryHandle>> init_telemetry(const TelemetryConfig& config);

// Starts telemetry off the calling thread: init_telemetry, then the handle
// into `state`, the panic marker hook, and `report_visibility` (which posts
// the main window's visibility). Returns at once. `on_done`, if given, runs
// last on that thread (tests and the headless runner wait for it).
void start_telemetry(TelemetryState& state, TelemetryConfig config,
                     std::function<void(TelemetryState&)> report_visibility,
                     std::function<void()> on_done = nullptr);

}  // namespace brindle::telemetry
