// The locale switch: the native texts of every language, the refusals, and
// the order and failure rules of app_set_locale against a recording window
// and tray.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/dispatcher.h"
#include "lib/locale_command.h"
#include "update_support/locale.h"
#include "quiet_host.h"

namespace brindle {
namespace {

struct Expected {
  const char* code;
  const char* show;
  const char* quit;
  const char* folder_title;
};

const Expected kExpected[] = {
    {"zh-CN", "显示主窗口", "退出 Brindle", "选择要重命名的目录"},
    {"en", "Show main window", "Quit Brindle", "Choose folder to rename"},
    {"de", "Hauptfenster anzeigen", "Brindle beenden", "Ordner zum Umbenennen wählen"},
    {"fr", "Afficher la fenêtre principale", "Quitter Brindle", "Choisir le dossier à renommer"},
    {"es", "Mostrar ventana principal", "Salir de Brindle", "Elegir carpeta para renombrar"},
    {"it", "Mostra finestra principale", "Esci da Brindle", "Scegli la cartella da rinominare"},
    {"pt", "Mostrar janela principal", "Sair do Brindle", "Escolher pasta para renomear"},
};

// Records every change in order; any step can be told to fail.
class RecordingUi final : public NativeUi, public EventSink {
 public:
  bool window = true, tray = true;
  bool fail_title = false, fail_menu = false, fail_tooltip = false;
  std::vector<std::string> log;

  bool has_main_window() override { return window; }
  Status set_window_title(const std::string& t) override { return step("title " + t, fail_title); }
  bool has_tray() override { return tray; }
  Status replace_tray_menu(const std::string& show, const std::string& quit) override {
    return step("menu " + show + " | " + quit, fail_menu);
  }
  Status set_tray_tooltip(const std::string& t) override { return step("tooltip " + t, fail_tooltip); }
  void set_dialog_language(const std::string& locale) override { log.push_back("dialogs " + locale); }
  void emit(const std::string& name, const Json& payload) override { log.push_back("event " + name + " " + payload.dump()); }

 private:
  Status step(const std::string& what, bool fail) {
    if (fail) return err("refused: " + what);
    log.push_back(what);
    return ok_status();
  }
};

class LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override { set_current_locale(""); }
  void TearDown() override { set_current_locale(""); }

  // app_set_locale through a dispatcher, as the page calls it.
  Result<Json> call(const Json& args) {
    Host host{ui, picker, taskbar};
    Dispatcher d(state, host, locale_command_entries(ui), 1);
    Result<Json> out = err("no answer");
    EXPECT_TRUE(d.dispatch("app_set_locale", args, [&](Result<Json> r) { out = std::move(r); }));
    return out;
  }

  test::NoPicker picker;
  test::NoTaskbar taskbar;
  AppState state;
  RecordingUi ui;
};

TEST_F(LocaleTest, EveryLocaleSwitchesItsNativeTextsAndFolderTitle) {
  EXPECT_EQ(folder_dialog_title(), "选择要重命名的目录");  // before any call
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.code);
    ui.log.clear();
    auto r = call(Json{{"locale", e.code}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(current_locale(), e.code);
    EXPECT_EQ(folder_dialog_title(), e.folder_title);
    EXPECT_EQ(ui.log, (std::vector<std::string>{
                          std::string("dialogs ") + e.code,
                          "title Brindle",
                          std::string("menu ") + e.show + " | " + e.quit,
                          "tooltip Brindle",
                          std::string("event native-locale-applied \"") + e.code + "\"",
                      }));
  }
  // The same code again repeats every step.
  ui.log.clear();
  ASSERT_TRUE(call(Json{{"locale", "pt"}}).ok());
  EXPECT_EQ(ui.log.size(), 5u);
}

TEST_F(LocaleTest, RefusalsChangeNothing) {
  ASSERT_TRUE(call(Json{{"locale", "fr"}}).ok());
  ui.log.clear();
  const std::string missing =
      "invalid args `locale` for command `app_set_locale`: command app_set_locale missing required key locale";
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {Json{{"locale", "EN"}}, "不支持的语言: EN"},
      {Json{{"locale", "zh-cn"}}, "不支持的语言: zh-cn"},
      {Json{{"locale", "zh"}}, "不支持的语言: zh"},
      {Json{{"locale", "pt-BR"}}, "不支持的语言: pt-BR"},
      {Json{{"locale", " de"}}, "不支持的语言:  de"},
      {Json{{"locale", "de "}}, "不支持的语言: de "},
      {Json{{"locale", ""}}, "不支持的语言: "},
      {Json{{"locale", 7}},
       "invalid args `locale` for command `app_set_locale`: invalid type: integer `7`, expected a string"},
      {Json{{"locale", nullptr}},
       "invalid args `locale` for command `app_set_locale`: invalid type: null, expected a string"},
      {Json::object(), missing},
      {Json(nullptr), missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = call(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(current_locale(), "fr");
    EXPECT_EQ(folder_dialog_title(), "Choisir le dossier à renommer");
  }
  EXPECT_TRUE(ui.log.empty());
}

TEST_F(LocaleTest, FailureRulesFollowTheStepOrder) {
  {
    SCOPED_TRACE("window refuses its title: the code stays stored, the tray and the page hear nothing");
    ui.fail_title = true;
    auto r = call(Json{{"locale", "de"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "refused: title Brindle");
    EXPECT_EQ(current_locale(), "de");
    EXPECT_EQ(ui.log, std::vector<std::string>{"dialogs de"});
    ui.log.clear();
    ui.fail_title = false;
  }
  {
    SCOPED_TRACE("menu cannot be replaced: no tooltip, no event");
    ui.fail_menu = true;
    auto r = call(Json{{"locale", "it"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "refused: menu Mostra finestra principale | Esci da Brindle");
    EXPECT_EQ(current_locale(), "it");
    EXPECT_EQ(ui.log, (std::vector<std::string>{"dialogs it", "title Brindle"}));
    ui.fail_menu = false;
    ui.log.clear();
  }
  {
    SCOPED_TRACE("tooltip refused: ignored");
    ui.fail_tooltip = true;
    auto r = call(Json{{"locale", "es"}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ui.log, (std::vector<std::string>{"dialogs es", "title Brindle", "menu Mostrar ventana principal | Salir de Brindle",
                                                "event native-locale-applied \"es\""}));
    ui.fail_tooltip = false;
    ui.log.clear();
  }
  {
    SCOPED_TRACE("no window and no tray: stored and announced");
    ui.window = ui.tray = false;
    ASSERT_TRUE(call(Json{{"locale", "en"}}).ok());
    EXPECT_EQ(current_locale(), "en");
    EXPECT_EQ(ui.log, (std::vector<std::string>{"dialogs en", "event native-locale-applied \"en\""}));
  }
}

}  // namespace
}  // namespace brindle
