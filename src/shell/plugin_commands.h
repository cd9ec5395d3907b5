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

class PluginCommands : public QObject {
  Q_OBJECT
 public:
  PluginCommands(const AppContext& ctx, QWidget* main_window, Bridge* bridge, std::function<void()> restart,
                 QObject* parent);

  // Answers an admitted plugin command through `respond`. A name this program
  // does not implement answers kCommandNotAvailableText. Always handled.
  bool run(const std::string& name, const Json& args, Respond respond);

 private:
  Result<Json> window_query(const std::string& cmd, const Json& args, const std::string& name);
  void dialog_open(const std::string& name, const Json& args, Respond respond);
  void dialog_message(const std::string& name, const Json& args, bool confirm, Respond respond);
  Result<Json> open_url(const std::string& name, const Json& args);
  void reveal_item_in_dir(const std::string& name, const Json& args, Respond respond);

  const AppContext& ctx_;
  QPointer<QWidget> window_;
  QPointer<Bridge> bridge_;
  std::function<void()> restart_;
};

}  // namespace brindle
