#pragma once
// app_set_locale: stores the page's language as the current locale and puts
// the native texts of that language on window "main" and the tray icon
// "main-tray", then tells the page with "native-locale-applied".
#include <string>
#include <vector>

#include "common/result.h"
#include "lib/dispatcher.h"

namespace brindle {

// Window "main" and tray icon "main-tray" as the locale switch sees them. The
// shell implements it on its GUI thread (app_set_locale is a sync command and
// runs there); brindle-invoke has neither window nor tray.
class NativeUi {
 public:
  virtual ~NativeUi() = default;
  virtual bool has_main_window() = 0;
  // Error: the framework's text.
  virtual Status set_window_title(const std::string& title) = 0;
  virtual bool has_tray() = 0;
  // Builds a new menu "show", separator, "quit" with these texts and makes it
  // the tray's menu in place of the old one. Error: the framework's text; the
  // old menu then stays.
  virtual Status replace_tray_menu(const std::string& show_text, const std::string& quit_text) = 0;
  virtual Status set_tray_tooltip(const std::string& tooltip) = 0;
  // The language of the toolkit's own dialog texts. Cannot fail: without a
  // translation the toolkit keeps its English.
  virtual void set_dialog_language(const std::string& locale) = 0;
};

// The whole switch after the argument is read, in this order: refuse an
// unsupported code (nothing changes); store it and switch the dialogs'
// language with it; retitle the window (a failure stops here, the code stays
// stored); rebuild the tray menu (a failure stops here, no event); set the
// tooltip (failure ignored); emit the event.
Status apply_locale(const std::string& locale, NativeUi& ui, EventSink& events);

// The command table's entry for app_set_locale, reaching `ui`.
std::vector<CommandEntry> locale_command_entries(NativeUi& ui);

}  // namespace brindle
