#pragma once
// The running instance's end of the single-instance hand-over.
#include <QLocalServer>
#include <functional>
#include <string>
#include <vector>

#include "shell/single_instance.h"

namespace brindle {

class InstanceServer : public QObject {
  Q_OBJECT
 public:
  using OnSecondInstance = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;
  InstanceServer(InstanceLock lock, OnSecondInstance on_second, QObject* parent);

  // Replaces a stale socket left by an ended instance and listens.
  Status listen();
  // Stops listening but keeps the lock: a process started now waits for the
  // lock instead of handing over to this one (restart). listen() resumes.
  void stop_listening();
  // Stops listening and releases the lock, so that a new process can become
  // the running instance (restart).
  void release();

 private:
  void accept();

  InstanceLock lock_;
  OnSecondInstance on_second_;
  QLocalServer server_;
};

}  // namespace brindle
