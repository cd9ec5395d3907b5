/*
 * Keeps one locale code for the whole process and turns it into native dialog titles. A title
 * starts from a copy of the code taken under the lock, then the constant table is searched without
 * it. An empty code gives the first table entry for the rename folder picker but English for the
 * two save dialogs.
 */
#include "update_support/locale.h"

#include <mutex>

namespace brindle {
namespace {

std::mutex& locale_mutex() {
  static std::mutex mu;
  return mu;
}

std::string& locale_value() {
  static std::string value;
  return value;
}

}  // namespace

std::string current_locale() {
  std::lock_guard lock(locale_mutex());
  return locale_value();
}

void set_current_locale(const std::string& code) {
  std::lock_guard lock(locale_mutex());
  locale_value() = code;
}

bool is_supported_locale(std::string_view code) {
  for (const LocaleTexts& l : kLocaleTexts)
    if (l.code == code) return true;
  return false;
}

const NativeTexts& native_texts_for(std::string_view code) {
  for (const LocaleTexts& l : kLocaleTexts)
    if (l.code == code) return l.texts;
  return kLocaleTexts.front().texts;
}

std::string folder_dialog_title() {
  return std::string(native_texts_for(current_locale()).folder_dialog_title);
}

namespace {

const NativeTexts& save_dialog_texts() {
  // The reference returned points into the static table, so it stays valid after this copy is
  // gone.
  const std::string code = current_locale();
  return native_texts_for(code.empty() ? std::string_view("en") : std::string_view(code));
}

}  // namespace

std::string save_file_dialog_title() { return std::string(save_dialog_texts().save_file_dialog_title); }

std::string save_folder_dialog_title() { return std::string(save_dialog_texts().save_folder_dialog_title); }

}  // namespace brindle
