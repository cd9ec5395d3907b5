#pragma once
// The desktop services that the command bodies use, on Qt: the folder dialog,
// events to the page and the launcher-entry progress.
#include <QString>
#include <memory>
#include <mutex>

#include "lib/host.h"
#include "shell/bridge.h"
#include "shell/gui_queue.h"

namespace brindle {

// A dialog's starting folder: the folder last remembered in it during this
// run while that still is a folder, else the home folder; never the program's
// working folder. Safe to use from any thread.
class StartFolder {
 public:
  QString get();
  void remember(const QString& folder);

 private:
  std::mutex mu_;
  QString last_;  // guarded by mu_; empty until a folder is remembered
};

// Opens Qt's folder dialog on the GUI thread through a queued call (never a
// nested event loop inside a bridge call) and blocks only the calling worker.
// The dialog starts in the folder last chosen in it during this run, else in
// the home folder. Once `gui` is detached every dialog answers as a closed
// channel.
class QtFolderPicker : public FolderPicker {
 public:
  explicit QtFolderPicker(std::shared_ptr<GuiQueue> gui) : gui_(std::move(gui)) {}
  Result<std::optional<std::string>> pick_folder(const std::string& title) override;

 private:
  const std::shared_ptr<GuiQueue> gui_;
  StartFolder start_;
};

// Qt's save-file dialog, opened the same way as the folder picker: no owner
// window, no filters; the answer is delivered once, and a dialog that goes
// away unanswered closes the channel. It opens in the folder of the path last
// chosen in it during this run (so a name offered again after a refusal is
// offered where the user chose to save), else in the home folder, with the
// default name filled in.
class QtSaveDialog : public SaveDialog {
 public:
  explicit QtSaveDialog(std::shared_ptr<GuiQueue> gui) : gui_(std::move(gui)) {}
  Result<std::optional<std::string>> save_file(const std::string& title, const std::string& default_name) override;

 private:
  const std::shared_ptr<GuiQueue> gui_;
  StartFolder start_;
};

// Queues events to the page on the same queue as command answers; once the
// bridge has gone they are dropped.
class QtEventSink : public EventSink {
 public:
  explicit QtEventSink(Bridge& bridge) : post_(bridge.event_poster()) {}
  void emit(const std::string& name, const Json& payload) override;

 private:
  const PostEvent post_;
};

// The launcher-entry D-Bus signal com.canonical.Unity.LauncherEntry.Update.
// Without a session bus nothing is shown and the call still succeeds.
class QtTaskbar : public Taskbar {
 public:
  Status set_progress(TaskbarProgressState state, uint32_t value) override;
};

}  // namespace brindle
