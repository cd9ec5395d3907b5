#pragma once
// What the command bodies need from the desktop around them. The Qt shell
// implements these with real windows and dialogs; brindle-invoke with stand-ins
// driven by its script. Every method may be called from any worker thread.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

#include "common/result.h"

namespace brindle {

inline constexpr const char* kDialogChannelClosed = "对话框通道关闭";

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Opens the folder dialog (no owner window) titled `title` and blocks the
  // calling worker until it is answered: a path, nullopt when the user
  // cancelled, or the error kDialogChannelClosed when the dialog went away
  // without an answer. Never call it from the GUI thread.
  virtual Result<std::optional<std::string>> pick_folder(const std::string& title) = 0;
};

// The save-file dialog: no owner window, no file-type filters; it picks its
// own starting folder, never the program's working folder. Blocks the calling
// worker until answered: the chosen path, nullopt when the user cancelled, or
// an error with ErrorCode::kChannelClosed when the dialog went away without
// an answer. Never call it from the GUI thread.
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  virtual Result<std::optional<std::string>> save_file(const std::string& title, const std::string& default_name) = 0;
};

// Events reach the page in the order of emit() calls, and every event emitted
// by a command's task before it answers reaches the page before that answer.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& name, const Json& payload) = 0;
};

enum class TaskbarProgressState { kNone, kIndeterminate, kNormal };

class Taskbar {
 public:
  virtual ~Taskbar() = default;
  // `value` is 0..100 and only meaningful for kNormal. Error: the window's text.
  virtual Status set_progress(TaskbarProgressState state, uint32_t value) = 0;
};

struct Host {
  EventSink& events;
  // The folder whose files are renamed.
  FolderPicker& folder_picker;
  Taskbar& taskbar;
  // Absent where no save-file dialog can be shown: saving then reports a
  // closed dialog channel.
  SaveDialog* save_dialog = nullptr;
  // The folder that saved outputs go to; absent: folder_picker serves. Apart
  // from the rename picker so that each starts where it was last answered.
  FolderPicker* output_folder_picker = nullptr;

  FolderPicker& output_folder() { return output_folder_picker != nullptr ? *output_folder_picker : folder_picker; }
};

}  // namespace brindle
