#pragma once
// The texts that the native side draws itself, one record per supported
// locale, and the locale switch's refusal. The codes are compared byte for
// byte: no case folding, no trimming, no region fallback.
#include <array>
#include <string_view>

namespace brindle {

struct NativeTexts {
  std::string_view window_title;
  std::string_view tray_tooltip;
  std::string_view tray_show;
  std::string_view tray_quit;
  std::string_view folder_dialog_title;
  // The conversion tab's save dialogs: one file, and a folder for all.
  std::string_view save_file_dialog_title;
  std::string_view save_folder_dialog_title;
};

struct LocaleTexts {
  std::string_view code;
  NativeTexts texts;
};

// The first entry is the default: what an empty current locale stands for.
inline constexpr std::array<LocaleTexts, 7> kLocaleTexts{{
    {"zh-CN", {"Brindle", "Brindle", "显示主窗口", "退出 Brindle", "选择要重命名的目录", "保存文件", "选择保存文件夹"}},
    {"en", {"Brindle", "Brindle", "Show main window", "Quit Brindle", "Choose folder to rename", "Save file",
      "Choose save folder"}},
    {"de", {"Brindle", "Brindle", "Hauptfenster anzeigen", "Brindle beenden", "Ordner zum Umbenennen wählen",
      "Datei speichern", "Speicherordner wählen"}},
    {"fr",
     {"Brindle", "Brindle", "Afficher la fenêtre principale", "Quitter Brindle", "Choisir le dossier à renommer",
      "Enregistrer le fichier", "Choisir le dossier d'enregistrement"}},
    {"es", {"Brindle", "Brindle", "Mostrar ventana principal", "Salir de Brindle", "Elegir carpeta para renombrar",
      "Guardar archivo", "Elegir carpeta de destino"}},
    {"it",
     {"Brindle", "Brindle", "Mostra finestra principale", "Esci da Brindle", "Scegli la cartella da rinominare",
      "Salva file", "Scegli la cartella di salvataggio"}},
    {"pt", {"Brindle", "Brindle", "Mostrar janela principal", "Sair do Brindle", "Escolher pasta para renomear",
      "Salvar arquivo", "Escolher pasta para salvar"}},
}};

// "{}" holds the code exactly as the page sent it.
inline constexpr std::string_view kUnsupportedLocaleText = "不支持的语言: {}";

inline constexpr std::string_view kLocaleAppliedEvent = "native-locale-applied";

}  // namespace brindle
