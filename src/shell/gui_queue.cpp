#include "shell/gui_queue.h"

namespace brindle {

bool GuiQueue::queue(std::function<void()> fn) {
  // Held through the post: the target cannot go while the event is handed
  // to its thread.
  std::lock_guard lock(mu_);
  if (target_ == nullptr) return false;
  return QMetaObject::invokeMethod(target_, std::move(fn), Qt::QueuedConnection);
}

void GuiQueue::detach() {
  std::lock_guard lock(mu_);
  target_ = nullptr;
}

}  // namespace brindle
