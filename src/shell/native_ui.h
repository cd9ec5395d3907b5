#pragma once
// The locale switch's view of window "main" and the tray icon, on Qt. Used
// only on the GUI thread.
#include <QPointer>
#include <QWidget>

#include "lib/locale_command.h"
#include "shell/tray.h"

namespace brindle {

class QtNativeUi final : public NativeUi {
 public:
  QtNativeUi(QWidget* main_window, Tray* tray) : window_(main_window), tray_(tray) {}

  // The tray comes after the page's first load, once the command routes exist.
  void set_tray(Tray* tray) { tray_ = tray; }

  bool has_main_window() override { return !window_.isNull(); }
  Status set_window_title(const std::string& title) override;
  bool has_tray() override { return !tray_.isNull(); }
  Status replace_tray_menu(const std::string& show_text, const std::string& quit_text) override;
  Status set_tray_tooltip(const std::string& tooltip) override;
  void set_dialog_language(const std::string& locale) override;

 private:
  QPointer<QWidget> window_;
  QPointer<Tray> tray_;
};

}  // namespace brindle
