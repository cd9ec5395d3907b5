#pragma once
// The desktop services that the command bodies use, on Qt: the folder dialog,
// events to the page and the launcher-entry progress.
#include <QObject>
#include <QPointer>

#include "lib/host.h"
#include "shell/bridge.h"

namespace brindle {

// Opens Qt's folder dialog on the GUI thread through a queued call (never a
// nested event loop inside a bridge call) and blocks only the calling worker.
class QtFolderPicker : public FolderPicker {
 public:
  explicit QtFolderPicker(QObject* gui_context) : gui_(gui_context) {}
  Result<std::optional<std::string>> pick_folder(const std::string& title) override;

 private:
  QPointer<QObject> gui_;
};

// Queues events to the page on the same queue as command answers.
class QtEventSink : public EventSink {
 public:
  explicit QtEventSink(Bridge* bridge) : bridge_(bridge) {}
  void emit(const std::string& name, const Json& payload) override;

 private:
  QPointer<Bridge> bridge_;
};

// The launcher-entry D-Bus signal com.canonical.Unity.LauncherEntry.Update.
// Without a session bus nothing is shown and the call still succeeds.
class QtTaskbar : public Taskbar {
 public:
  Status set_progress(TaskbarProgressState state, uint32_t value) override;
};

}  // namespace brindle
