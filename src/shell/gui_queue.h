#pragma once
// Work queued from any thread to run on the thread of one QObject, for as
// long as that object stands.
//
// Worker threads may finish long after the objects they answer to are gone
// (a quit deletes the window while commands still run). They never hold a
// pointer to such an object: they hold a GuiQueue, shared by everyone that
// queues, so that it outlives them all. The object's own thread detaches it
// before the object goes; from then on everything queued is dropped.
#include <QObject>
#include <functional>
#include <mutex>

namespace brindle {

class GuiQueue {
 public:
  // `target` lives on the thread that will detach this queue.
  explicit GuiQueue(QObject* target) : target_(target) {}
  GuiQueue(const GuiQueue&) = delete;
  GuiQueue& operator=(const GuiQueue&) = delete;

  // Any thread. Posts `fn` to run on the target's thread; it runs unless the
  // target is deleted first (it is then destroyed unrun, on that thread).
  // False when detached: `fn` was not posted.
  bool queue(std::function<void()> fn);

  // The target's thread, before the target goes. Once it returns no queue()
  // reaches the target any more; one under way finishes first.
  void detach();

 private:
  std::mutex mu_;
  QObject* target_;  // guarded by mu_; null once detached
};

}  // namespace brindle
