/*
 * Plays the desktop's part when a script drives the program: events and opened dialogs become JSON
 * lines on standard output, while notes on dialog answers and taskbar progress go to standard
 * error. Both dialog classes go through ScriptAnswers, which announces the dialog and takes the
 * oldest queued answer without waiting for one. A script must therefore queue an answer before the
 * call that opens the dialog.
 */
#include "script_host.h"

#include <cstdio>

#include "lib/dispatcher.h"

namespace brindle::invoke {

void LineWriter::write(const Json& line) { write_text(answer_json_text(line)); }

void LineWriter::write(Json&& line) { write_text(answer_json_text(std::move(line))); }

// One lock spans text, newline and flush, so lines from different threads never mix, and a reader
// on a pipe sees each line at once.
void LineWriter::write_text(const std::string& text) {
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ScriptEvents::emit(const std::string& name, const Json& payload) {
  Json line = Json::object();
  line["event"] = name;
  line["payload"] = payload;
  out_.write(line);
}

void ScriptAnswers::queue_answer(std::optional<std::string> answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

// The outer optional is empty when no answer was queued, which callers turn into an error; an
// empty inner one is a queued null, meaning the user cancelled, and counts as success.
std::optional<std::optional<std::string>> ScriptAnswers::take(const std::string& title,
                                                              const std::optional<std::string>& default_name) {
  Json shown = Json::object();
  shown["kind"] = kind_;
  shown["title"] = title;
  shown["default_name"] = default_name ? Json(*default_name) : Json(nullptr);
  Json line = Json::object();
  line["dialog_shown"] = std::move(shown);
  out_.write(line);
  std::optional<std::optional<std::string>> next;
  {
    std::lock_guard lock(mu_);
    if (!answers_.empty()) {
      next = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  std::fprintf(stderr, "brindle-invoke: %s dialog \"%s\": %s\n", kind_, title.c_str(),
               !next ? "no answer queued" : *next ? next->value().c_str() : "cancelled");
  return next;
}

Result<std::optional<std::string>> ScriptFolderPicker::pick_folder(const std::string& title) {
  auto next = answers_.take(title, std::nullopt);
  if (!next) return err(ErrorCode::kChannelClosed, kDialogChannelClosed);
  return *next;
}

Result<std::optional<std::string>> ScriptSaveDialog::save_file(const std::string& title,
                                                               const std::string& default_name) {
  auto next = answers_.take(title, default_name);
  if (!next) return err(ErrorCode::kChannelClosed, "dialog channel closed");
  return *next;
}

Status ScriptTaskbar::set_progress(TaskbarProgressState state, uint32_t value) {
  const char* s = state == TaskbarProgressState::kNone            ? "none"
                  : state == TaskbarProgressState::kIndeterminate ? "indeterminate"
                                                                  : "normal";
  std::fprintf(stderr, "brindle-invoke: taskbar progress %s %u\n", s, value);
  return {};
}

}  // namespace brindle::invoke
