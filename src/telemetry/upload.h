#pragma once
// Sending queued events to the telemetry service: POST <origin>/api/desktop/events
// with Content-Type application/json and the body {"events":[...],"schema":1},
// every object's keys in sorted (byte) order and absent optional fields left
// out. Only 204 counts as delivered; 429, 500-599 and exchanges without a
// response head are retried; every other status drops the batch.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/records.h"
#include "telemetry/session.h"

namespace brindle::telemetry {

enum class UploadOutcome { kDelivered, kRetry, kRejected };

inline constexpr const char* kUploadPath = "/api/desktop/events";

struct UploadConfig {
  std::string origin;   // "https://host[:port]"; empty: no client
  std::string ca_file;  // extra PEM roots beside the system's; tests only
  std::chrono::milliseconds connect_timeout{3'000};
  std::chrono::milliseconds request_timeout{5'000};
};

// One blocking HTTP client per worker: one reused libcurl easy handle, HTTPS
// only, HTTP/1.1, TLS peer and host verification always on, no redirects,
// the connection limit and the whole-request limit of the config. Not
// thread-safe; the worker thread alone uses it.
class UploadClient {
 public:
  // Null when the client cannot be built (no origin, not https, no libcurl).
  static std::unique_ptr<UploadClient> create(const UploadConfig& config);
  ~UploadClient();
  UploadClient(const UploadClient&) = delete;
  UploadClient& operator=(const UploadClient&) = delete;

  // Sends the body and waits for the response head only; its body is never
  // read. The status, or nullopt when no head arrived (resolution,
  // connection, TLS, time-out, or `abort` raised meanwhile, which is checked
  // at least every 50 ms).
  std::optional<long> post_json(const std::string& body, const std::atomic<bool>* abort);

 private:
  struct Impl;
  explicit UploadClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::string upload_body(const std::vector<Event>& events);
UploadOutcome classify_status(std::optional<long> status);

// `events` holds 1 to 20 events.
UploadOutcome post_events(UploadClient& client, const std::vector<Event>& events,
                          const std::atomic<bool>* abort = nullptr);

// One upload of the running session: checks "prefs.json" again (missing,
// unreadable or off: Retry without sending), applies its discard limit to
// the queue and the batch, sends, and removes delivered or rejected events.
UploadOutcome flush_batch(std::vector<Event> batch, UploadClient& client, WorkerState& w,
                          const std::atomic<bool>* abort = nullptr);

}  // namespace brindle::telemetry
