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
// the connection limit and the whole-request limit of the config. One caller
// at a time; the worker thread alone uses it.
//
// Each exchange runs on a thread of its own, so that its caller never waits
// past the request limit or a raised abort: libcurl cannot let go of a name
// lookup under way, and one that never answers would otherwise hold the
// caller, and with it the worker's orderly end, for as long as the system's
// resolver waits.
class UploadClient {
 public:
  // Null when the client cannot be built (no origin, not https, no libcurl).
  static std::unique_ptr<UploadClient> create(const UploadConfig& config);
  ~UploadClient();
  UploadClient(const UploadClient&) = delete;
  UploadClient& operator=(const UploadClient&) = delete;

  // Sends the body and waits for the response head only; its body is never
  // read. The status, or nullopt when no head arrived: resolution,
  // connection, TLS, the request limit passing, or `abort` raised meanwhile
  // (checked at least every 50 ms). The wait ends at the request limit or
  // the abort even when the exchange does not: it is then stopped and ends
  // on its own thread, and until it has, every further call gives nullopt at
  // once without sending.
  std::optional<long> post_json(const std::string& body, const std::atomic<bool>* abort);

 private:
  struct Impl;
  explicit UploadClient(std::shared_ptr<Impl> impl);
  // Shared with the thread of an exchange under way, which may outlive the
  // client.
  std::shared_ptr<Impl> impl_;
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
