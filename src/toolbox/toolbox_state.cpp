/*
 * Keeps the shared bookkeeping that lets online requests be cancelled, kept unique by id and
 * limited in number. Markers and active ids have a mutex and a poison flag each, while the slot
 * count is a lone atomic. Registration and admission hand out move-only holders whose destructors
 * undo them.
 */
#include "toolbox/toolbox_state.h"

#include <algorithm>

namespace brindle {

void ToolboxState::cancel(const RequestId& id) {
  std::lock_guard lock(markers_mu_);
  if (markers_poisoned_) return;
  try {
    const auto now = now_();
    // Pruning comes before the size test so that an expired marker never costs a live one its
    // place. With 32 live markers the oldest goes, leaving 31, and the insertion below brings the
    // map back to 32.
    std::erase_if(cancel_markers_, [&](const auto& m) { return !live(m.second, now); });
    if (cancel_markers_.size() >= kMaxCancelMarkers) {
      auto oldest = std::min_element(cancel_markers_.begin(), cancel_markers_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      cancel_markers_.erase(oldest);
    }
    cancel_markers_[id] = now;
  } catch (...) {
    // Only allocation can fail here; the map may be half-updated, so it is
    // not trusted again.
    markers_poisoned_ = true;
  }
}

bool ToolboxState::is_cancelled(const RequestId& id) const {
  std::lock_guard lock(markers_mu_);
  if (markers_poisoned_) return false;
  auto it = cancel_markers_.find(id);
  // With the default lifetime a marker counts at 29,999 ms and no longer at 30,000 ms.
  return it != cancel_markers_.end() && live(it->second, now_());
}

std::optional<ToolboxState::ActiveRequestGuard> ToolboxState::register_active(const RequestId& id) {
  std::lock_guard lock(active_mu_);
  if (active_poisoned_) return std::nullopt;
  try {
    if (!active_requests_.insert(id).second) return std::nullopt;
  } catch (...) {
    active_poisoned_ = true;
    return std::nullopt;
  }
  return std::optional<ActiveRequestGuard>(std::in_place, *this, id);
}

ToolboxState::ActiveRequestGuard::~ActiveRequestGuard() {
  // A moved-from guard holds null, so the id is erased once, by the guard that took it over.
  if (state_ == nullptr) return;
  std::lock_guard lock(state_->active_mu_);
  if (state_->active_poisoned_) return;
  state_->active_requests_.erase(id_);
}

std::optional<ToolboxState::InFlightSlot> ToolboxState::take_in_flight_slot() {
  size_t current = in_flight_.load(std::memory_order_seq_cst);
  for (;;) {
    if (current >= kMaxInFlight) return std::nullopt;
    // A failed exchange reloads `current`, so the limit is tested again. If two callers both read
    // 1, one raises the count to 2 and the other then sees 2 and is refused.
    if (in_flight_.compare_exchange_weak(current, current + 1, std::memory_order_seq_cst)) break;
  }
  return std::optional<InFlightSlot>(std::in_place, in_flight_);
}

size_t ToolboxState::marker_count() const {
  std::lock_guard lock(markers_mu_);
  return cancel_markers_.size();
}

size_t ToolboxState::active_count() const {
  std::lock_guard lock(active_mu_);
  return active_requests_.size();
}

}  // namespace brindle
