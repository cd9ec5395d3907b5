/*
 * Applies a language change to the live window, tray and Qt dialogs; window and tray are held by
 * QPointers, which turn null when their object is destroyed.
 */
#include "shell/native_ui.h"

#include "shell/qt_translations.h"

namespace brindle {

Status QtNativeUi::set_window_title(const std::string& title) {
  // A missing window still gives success; has_main_window() tells the cases apart.
  if (QWidget* w = window_.data()) w->setWindowTitle(QString::fromStdString(title));
  return ok_status();
}

Status QtNativeUi::replace_tray_menu(const std::string& show_text, const std::string& quit_text) {
  if (Tray* t = tray_.data()) t->replace_menu(QString::fromStdString(show_text), QString::fromStdString(quit_text));
  return ok_status();
}

Status QtNativeUi::set_tray_tooltip(const std::string& tooltip) {
  if (Tray* t = tray_.data()) t->set_tooltip(QString::fromStdString(tooltip));
  return ok_status();
}

void QtNativeUi::set_dialog_language(const std::string& locale) { (void)apply_qt_translations(locale); }

}  // namespace brindle
