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

std::string folder_dialog_title() {
  const std::string locale = current_locale();
  if (locale == "en") return "Choose folder to rename";
  if (locale == "de") return "Ordner zum Umbenennen wählen";
  if (locale == "fr") return "Choisir le dossier à renommer";
  if (locale == "es") return "Elegir carpeta para renombrar";
  if (locale == "it") return "Scegli la cartella da rinominare";
  if (locale == "pt") return "Escolher pasta para renomear";
  return "选择要重命名的目录";
}

}  // namespace brindle
