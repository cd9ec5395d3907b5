/*
 * Switches the native texts to a requested language and tells the page. The command entry reads
 * the locale argument and hands it to apply_locale, which works through the NativeUi and emits on
 * the calling host's event sink. The entry keeps only a reference to the NativeUi, so that object
 * must outlive the command table.
 */
#include "lib/locale_command.h"

#include "common/fill_text.h"
#include "update_support/locale.h"

namespace brindle {

Status apply_locale(const std::string& locale, NativeUi& ui, EventSink& events) {
  if (!is_supported_locale(locale)) return err(ErrorCode::kInvalidArgument, fill_text(kUnsupportedLocaleText, locale));
  // Stored before anything is drawn: a later failure leaves the code current.
  set_current_locale(locale);
  // Like the folder picker's title, the dialogs follow the stored code.
  ui.set_dialog_language(locale);
  const NativeTexts& texts = native_texts_for(locale);
  // Window and tray are each optional: with neither, the code is still stored and the event still
  // emitted.
  if (ui.has_main_window()) {
    if (Status st = ui.set_window_title(std::string(texts.window_title)); !st) return st;
  }
  if (ui.has_tray()) {
    if (Status st = ui.replace_tray_menu(std::string(texts.tray_show), std::string(texts.tray_quit)); !st) return st;
    (void)ui.set_tray_tooltip(std::string(texts.tray_tooltip));
  }
  events.emit(std::string(kLocaleAppliedEvent), Json(locale));
  return ok_status();
}

std::vector<CommandEntry> locale_command_entries(NativeUi& ui) {
  return {
      {"app_set_locale", CommandMode::kSync,
       [&ui](CommandCall& c) -> Result<Json> {
         auto locale = c.args.text("locale");
         if (!locale) return std::move(locale).take_error();
         if (Status st = apply_locale(*locale, ui, c.host.events); !st) return std::move(st).take_error();
         return Json(nullptr);
       }},
  };
}

}  // namespace brindle
