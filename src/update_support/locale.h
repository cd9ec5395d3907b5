#pragma once
// The current locale: a process-wide code behind its own lock, empty at start
// (meaning zh-CN), never stored on disk. It only ever holds one of the
// supported codes. Its lock is never held together with another lock.
#include <string>
#include <string_view>

#include "update_support/locale_texts.h"

namespace brindle {

std::string current_locale();
void set_current_locale(const std::string& code);

// True for exactly the seven codes of kLocaleTexts.
bool is_supported_locale(std::string_view code);

// The texts of `code`; an empty or unknown code gives the zh-CN texts.
const NativeTexts& native_texts_for(std::string_view code);

// Title of the folder picker in the current locale, read afresh each time a
// picker opens.
std::string folder_dialog_title();

// Titles of the conversion tab's save-file dialog and save-folder picker in
// the current locale. Until a locale has been chosen they are the English
// "Save file" and "Choose save folder": the page names its language before a
// user can save anything, so only headless callers see these.
std::string save_file_dialog_title();
std::string save_folder_dialog_title();

}  // namespace brindle
