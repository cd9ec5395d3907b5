#pragma once
// The framework's plugin commands that the page uses ("plugin:<group>|<cmd>"),
// admitted beforehand by the permission table. Everything runs on the GUI
// thread and never waits: dialogs are opened non-modally and answer when they
// close.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

#include "shell/bridge.h"

namespace brindle {

struct AppContext;

// The page's restart: starts a new copy of the program and readies this one
// to end. An error means that nothing was started and this process runs on.
using StartRestart = std::function<Status()>;

class PluginCommands : public QObject {
  Q_OBJECT
 public:
  // After a successful `restart` the event loop is asked to end, with code 0.
  PluginCommands(const AppContext& ctx, QWidget* main_window, Bridge* bridge, StartRestart restart, QObject* parent);

  // Answers an admitted plugin command through `respond`. A name this program
  // does not implement answers kCommandNotAvailableText. Always handled.
  bool run(const std::string& name, const Json& args, Respond respond);

  // Handles the updater group's commands (the part after "|"); false: not one
  // of them. Without it they answer kCommandNotAvailableText.
  using GroupRoute = std::function<bool(const std::string& cmd, const Json& args, Respond respond)>;
  void set_updater(GroupRoute route) { updater_ = std::move(route); }

 private:
  Result<Json> window_query(const std::string& cmd, const Json& args, const std::string& name);
  void dialog_open(const std::string& name, const Json& args, Respond respond);
  void dialog_message(const std::string& name, const Json& args, bool confirm, Respond respond);
  Result<Json> open_url(const std::string& name, const Json& args);
  void reveal_item_in_dir(const std::string& name, const Json& args, Respond respond);

  const AppContext& ctx_;
  QPointer<QWidget> window_;
  QPointer<Bridge> bridge_;
  StartRestart restart_;
  GroupRoute updater_;
};

}  // namespace brindle
