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
};

struct LocaleTexts {
  std::string_view code;
  NativeTexts texts;
};

// The first entry is the default: what an empty current locale stands for.
inline constexpr std::array<LocaleTexts, 7> kLocaleTexts{{
    {"zh-CN", {"Brindle", "Brindle", "显示主窗口", "退出 Brindle", "选择要重命名的目录"}},
    {"en", {"Brindle", "Brindle", "Show main window", "Quit Brindle", "Choose folder to rename"}},
    {"de", {"Brindle", "Brindle", "Hauptfenster anzeigen", "Brindle beenden", "Ordner zum Umbenennen wählen"}},
    {"fr",
     {"Brindle", "Brindle", "Afficher la fenêtre principale", "Quitter Brindle", "Choisir le dossier à renommer"}},
    {"es", {"Brindle", "Brindle", "Mostrar ventana principal", "Salir de Brindle", "Elegir carpeta para renombrar"}},
    {"it",
     {"Brindle", "Brindle", "Mostra finestra principale", "Esci da Brindle", "Scegli la cartella da rinominare"}},
    {"pt", {"Brindle", "Brindle", "Mostrar janela principal", "Sair do Brindle", "Escolher pasta para renomear"}},
}};

// "{}" holds the code exactly as the page sent it.
inline constexpr std::string_view kUnsupportedLocaleText = "不支持的语言: {}";

inline constexpr std::string_view kLocaleAppliedEvent = "native-locale-applied";

}  // namespace brindle
