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
//  - Answers and events from other threads pass through the bridge's
//    GuiQueue, never through a pointer to the bridge: a command that ends
//    after the bridge has gone (the window deleted at a quit) is dropped
//    safely.
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "shell/gui_queue.h"

namespace brindle {

// Settles one page call, once; callable from any thread, also after the
// bridge has gone (the answer is then dropped).
using Respond = std::function<void(Result<Json>)>;

// Queues an event to the page; callable from any thread, also after the
// bridge has gone (the event is then dropped).
using PostEvent = std::function<void(std::string name, Json payload)>;

// Routes an admitted call; answers through `respond`, now or later.
// Returns false when the name is unknown. The arguments are handed over.
using CommandRoute = std::function<bool(const std::string& name, Json args, Respond respond)>;

class Bridge : public QObject {
  Q_OBJECT
 public:
  // `page_is_local` tells, on the GUI thread, whether the page now shows the
  // program's own origin.
  Bridge(QString invoke_key, std::function<bool()> page_is_local, QObject* parent);
  // Detaches the queue that other threads answer through.
  ~Bridge() override;

  // GUI thread: a new document starts loading in the page. Answers to calls
  // of the old one are dropped from now on, and its listeners forgotten.
  void new_document();

  // Program commands (names without "plugin:") and admitted plugin commands.
  void set_routes(CommandRoute program, CommandRoute plugin);

  // Called by the page through the web channel.
  Q_INVOKABLE void invoke(const QString& key, double id, const QString& name, const QString& args);

  // GUI thread: queues an event to the page (dropped when nobody listens).
  void post_event(std::string name, Json payload);

  // The same for any thread, at any time: it holds the queue, not the bridge.
  PostEvent event_poster();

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

  QString key_;
  std::function<bool()> page_is_local_;
  std::shared_ptr<GuiQueue> queue_;
  CommandRoute program_;
  CommandRoute plugin_;
  uint64_t generation_ = 0;  // GUI thread only
  std::map<std::string, std::set<int64_t>> listeners_;
};

// Compact JSON for the page; invalid UTF-8 in a text is replaced rather than
// failing the answer.
std::string to_page_json(const Json& value);

}  // namespace brindle
