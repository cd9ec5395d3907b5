#pragma once
// The managed state of the online conversion requests: cancel markers by
// request id, the ids of running requests, and the count of admitted ones.
//
// Cancellation is by marker: a cancel records the time of the call under the
// id, and a request tests for a live marker at its check points. A marker is
// live for the marker lifetime after its latest cancel, whether or not a
// request with that id runs, ran or is yet to come. Markers are never removed
// because a request ended; only a later cancel prunes or evicts them.
//
// Invariants: at most kMaxCancelMarkers markers; an id is in the active set
// exactly while a request with it is between its duplicate test and its end;
// in_flight counts admitted requests and never exceeds kMaxInFlight. Each lock
// is held for one map or set operation, never both at once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "toolbox/request_id.h"

namespace brindle {

class ToolboxState {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kCancelMarkerTtl{30'000};
  static constexpr size_t kMaxCancelMarkers = 32;
  static constexpr size_t kMaxInFlight = 2;

  // The time markers are set and tested by; tests pass a clock they move.
  using Now = std::function<Clock::time_point()>;

  explicit ToolboxState(std::chrono::milliseconds marker_ttl = kCancelMarkerTtl, Now now = &Clock::now)
      : marker_ttl_(marker_ttl), now_(std::move(now)) {}
  ToolboxState(const ToolboxState&) = delete;
  ToolboxState& operator=(const ToolboxState&) = delete;

  // toolbox_online_cancel: prunes markers that are no longer live, evicts the
  // oldest when the map is full (also when `id` has a marker already), then
  // sets the id's marker to now. Records nothing once the lock is poisoned.
  void cancel(const RequestId& id);

  // True while a live marker exists for the id; false once the lock is poisoned.
  bool is_cancelled(const RequestId& id) const;

  // Holds an id in the active set; the destructor removes it.
  class ActiveRequestGuard {
   public:
    ActiveRequestGuard(ToolboxState& s, const RequestId& id) : state_(&s), id_(id) {}
    ActiveRequestGuard(ActiveRequestGuard&& o) noexcept : state_(std::exchange(o.state_, nullptr)), id_(o.id_) {}
    ActiveRequestGuard(const ActiveRequestGuard&) = delete;
    ActiveRequestGuard& operator=(const ActiveRequestGuard&) = delete;
    ActiveRequestGuard& operator=(ActiveRequestGuard&&) = delete;
    ~ActiveRequestGuard();

   private:
    ToolboxState* state_;
    RequestId id_;
  };

  // Holds one admitted slot of in_flight; the destructor gives it back.
  class InFlightSlot {
   public:
    explicit InFlightSlot(std::atomic<size_t>& c) : count_(&c) {}
    InFlightSlot(InFlightSlot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
    InFlightSlot(const InFlightSlot&) = delete;
    InFlightSlot& operator=(const InFlightSlot&) = delete;
    InFlightSlot& operator=(InFlightSlot&&) = delete;
    ~InFlightSlot() {
      if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_seq_cst);
    }

   private:
    std::atomic<size_t>* count_;
  };

  // The duplicate test: nullopt when the id is active already (or the lock is
  // poisoned), else the id is now active until the guard goes.
  std::optional<ActiveRequestGuard> register_active(const RequestId& id);

  // The concurrency limit: nullopt when kMaxInFlight requests are admitted.
  std::optional<InFlightSlot> take_in_flight_slot();

  size_t in_flight() const { return in_flight_.load(); }
  size_t marker_count() const;
  size_t active_count() const;

 private:
  bool live(Clock::time_point marked, Clock::time_point now) const {
    return marked > now || now - marked < marker_ttl_;
  }

  const std::chrono::milliseconds marker_ttl_;
  const Now now_;

  mutable std::mutex markers_mu_;
  bool markers_poisoned_ = false;  // set when an operation failed while holding the lock
  std::unordered_map<RequestId, Clock::time_point, RequestIdHash> cancel_markers_;

  mutable std::mutex active_mu_;
  bool active_poisoned_ = false;
  std::unordered_set<RequestId, RequestIdHash> active_requests_;

  std::atomic<size_t> in_flight_{0};
};

}  // namespace brindle
