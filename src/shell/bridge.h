#pragma once
// The command bridge between the page of window "main" and the native side.
//
// Invariants:
//  - Every call carries this run's invoke key and comes from a page of the
//    program's own origin; anything else is refused before routing.
//  - The GUI thread never waits for a command: answers and events are queued
//    to the GUI thread from any thread and reach the page in the order they
//    were queued from one thread, so a task's events precede its answer.
//  - An answer meant for a document that has since been replaced is dropped.
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "common/json.h"
#include "common/result.h"

class QWebEnginePage;

namespace brindle {

// Settles one page call, once; callable from any thread.
using Respond = std::function<void(Result<Json>)>;

// Routes an admitted call; answers through `respond`, now or later.
// Returns false when the name is unknown. The arguments are handed over.
using CommandRoute = std::function<bool(const std::string& name, Json args, Respond respond)>;

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(QString invoke_key, QWebEnginePage* page, QObject* parent);

  // Program commands (names without "plugin:") and admitted plugin commands.
  void set_routes(CommandRoute program, CommandRoute plugin);

  // Called by the page through the web channel.
  Q_INVOKABLE void invoke(const QString& key, double id, const QString& name, const QString& args);

  // Any thread: queues an event to the page (dropped when nobody listens).
  void post_event(std::string name, Json payload);

  // GUI thread: the page's listener registry (the event plugin).
  void add_listener(const std::string& event, int64_t handler);
  void remove_listener(const std::string& event, int64_t handler);

 Q_SIGNALS:
  void reply(double id, bool ok, const QString& payload);
  void nativeEvent(const QString& name, const QString& payload);

 private:
  void answer(double id, uint64_t generation, const Result<Json>& result);
  void emit_event(const std::string& name, const Json& payload);
  Respond make_respond(double id);
  void new_document();

  QString key_;
  QPointer<QWebEnginePage> page_;
  CommandRoute program_;
  CommandRoute plugin_;
  uint64_t generation_ = 0;  // GUI thread only
  std::map<std::string, std::set<int64_t>> listeners_;
};

// Compact JSON for the page; invalid UTF-8 in a text is replaced rather than
// failing the answer.
std::string to_page_json(const Json& value);

}  // namespace brindle
