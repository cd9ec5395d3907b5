#pragma once
// The desktop services that the command bodies use, on Qt: the file
// dialogs, events to the page and the launcher-entry progress.
#include <QFileDialog>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/host.h"
#include "shell/bridge.h"
#include "shell/gui_queue.h"

namespace brindle {

// Where the dialogs of one purpose start: the folder last chosen in them
// during this run while that still is a folder, else the home folder; never
// the program's working folder. The purposes are the folder to rename, the
// place saved outputs go (the save-file dialog and the folder for all
// outputs share it) and the files the page's file input reads. Safe to use
// from any thread.
class StartFolder {
 public:
  QString get();
  void remember(const QString& folder);

 private:
  std::mutex mu_;
  QString last_;  // guarded by mu_; empty until a folder is remembered
};

// The file dialogs that answer commands. Each opens on the GUI thread
// through a queued call (never a nested event loop inside a bridge call),
// with no owner window, and blocks only the calling worker until answered:
// the chosen path, nullopt when the user cancelled, or the channel-closed
// error when the dialog or its queued call went away unanswered (once the
// GUI queue is detached every dialog answers so).
//
// At the quit, close_all() answers every dialog that is open or still on
// its way to opening as the user's cancel would, and hides it, so that no
// command waits out the quit's bound behind a dialog nobody will answer;
// a dialog asked for after that answers as cancelled at once.
class FileDialogs {
 public:
  explicit FileDialogs(std::shared_ptr<GuiQueue> gui) : gui_(std::move(gui)) {}

  // Any thread but the GUI thread. `configure` sets the dialog's kind and
  // runs on the GUI thread; `closed_text` is the caller's wording of a
  // closed channel.
  Result<std::optional<std::string>> ask(const std::string& title, const char* closed_text,
                                         std::function<void(QFileDialog&)> configure);

  // The GUI thread, at the quit, before the wait for running commands.
  void close_all();

 private:
  struct Pending;

  const std::shared_ptr<GuiQueue> gui_;
  std::mutex mu_;
  bool closed_ = false;                          // guarded by mu_
  std::vector<std::weak_ptr<Pending>> pending_;  // guarded by mu_; asked, not yet answered
};

// Qt's folder dialog, starting by `start`'s rule.
class QtFolderPicker : public FolderPicker {
 public:
  QtFolderPicker(FileDialogs& dialogs, StartFolder& start) : dialogs_(dialogs), start_(start) {}
  Result<std::optional<std::string>> pick_folder(const std::string& title) override;

 private:
  FileDialogs& dialogs_;
  StartFolder& start_;
};

// Qt's save-file dialog: no filters, no overwrite question (the writer never
// replaces). It starts by `start`'s rule and remembers the folder of the
// path chosen; the default name is filled in, or, when a file of that name
// is already in the starting folder, the free name free_output_name gives.
class QtSaveDialog : public SaveDialog {
 public:
  QtSaveDialog(FileDialogs& dialogs, StartFolder& start) : dialogs_(dialogs), start_(start) {}
  Result<std::optional<std::string>> save_file(const std::string& title, const std::string& default_name) override;

 private:
  FileDialogs& dialogs_;
  StartFolder& start_;
};

// The dialog of the page's file input, which the engine asks for and waits
// on: a dialog of its own over `parent`, starting by `start`'s rule. The
// chosen files, or none when cancelled (also when a quit ends the run
// meanwhile: the quit ends every event loop, this dialog's too).
enum class PageFileMode { kOpenOne, kOpenMany, kFolder, kSave };
QStringList choose_page_files(QWidget* parent, StartFolder& start, PageFileMode mode);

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
