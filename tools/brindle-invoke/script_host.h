#pragma once
// The stand-ins for the desktop around the dispatcher: events and answers go
// to standard output as JSON lines, folder dialogs are answered from the
// script, the taskbar only reports on standard error.
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "lib/host.h"
#include "lib/locale_command.h"

namespace brindle::invoke {

// One JSON line per write(), whole lines only, in the order of the calls.
// Writes each line as the shell writes an answer (answer_json_text): texts
// from the file system may hold invalid UTF-8 and a line must still come out.
class LineWriter {
 public:
  void write(const Json& line);
  // Lets go of the line's values as their text is written: an answer of
  // many MiB is not held twice.
  void write(Json&& line);

 private:
  void write_text(const std::string& text);
  std::mutex mu_;
};

class ScriptEvents final : public EventSink {
 public:
  explicit ScriptEvents(LineWriter& out) : out_(out) {}
  void emit(const std::string& name, const Json& payload) override;

 private:
  LineWriter& out_;
};

// Answers queued by the script for one kind of dialog, in order. Each dialog
// that opens first writes {"dialog_shown":{"kind","title","default_name"}};
// with no answer queued it behaves as one whose channel closed.
class ScriptAnswers {
 public:
  ScriptAnswers(LineWriter& out, const char* kind) : out_(out), kind_(kind) {}
  void queue_answer(std::optional<std::string> answer);
  // nullopt: nothing was queued.
  std::optional<std::optional<std::string>> take(const std::string& title,
                                                 const std::optional<std::string>& default_name);

 private:
  LineWriter& out_;
  const char* kind_;
  std::mutex mu_;
  std::deque<std::optional<std::string>> answers_;
};

class ScriptFolderPicker final : public FolderPicker {
 public:
  explicit ScriptFolderPicker(LineWriter& out) : answers_(out, "folder") {}
  void queue_answer(std::optional<std::string> answer) { answers_.queue_answer(std::move(answer)); }
  Result<std::optional<std::string>> pick_folder(const std::string& title) override;

 private:
  ScriptAnswers answers_;
};

class ScriptSaveDialog final : public SaveDialog {
 public:
  explicit ScriptSaveDialog(LineWriter& out) : answers_(out, "save_file") {}
  void queue_answer(std::optional<std::string> answer) { answers_.queue_answer(std::move(answer)); }
  Result<std::optional<std::string>> save_file(const std::string& title, const std::string& default_name) override;

 private:
  ScriptAnswers answers_;
};

class ScriptTaskbar final : public Taskbar {
 public:
  Status set_progress(TaskbarProgressState state, uint32_t value) override;
};

// No window, no tray and no dialogs: the locale switch stores the code and
// emits its event only.
class ScriptNativeUi final : public NativeUi {
 public:
  bool has_main_window() override { return false; }
  Status set_window_title(const std::string&) override { return ok_status(); }
  bool has_tray() override { return false; }
  Status replace_tray_menu(const std::string&, const std::string&) override { return ok_status(); }
  Status set_tray_tooltip(const std::string&) override { return ok_status(); }
  void set_dialog_language(const std::string&) override {}
};

}  // namespace brindle::invoke
