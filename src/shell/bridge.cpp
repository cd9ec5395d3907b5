/*
 * Takes calls from the page, hands them to a command route, and brings answers and events back
 * through a shared queue. invoke makes one Respond first, then checks the key, the caller's
 * permission and the argument text before it picks a route; refusals and results alike leave
 * through that Respond. The queued calls run later on the GUI thread, where answer compares
 * document generations and emit_event looks at the listeners registered by then. Until set_routes
 * has run, an admitted call is answered as not found.
 */
#include "shell/bridge.h"

#include <atomic>

#include "common/fill_text.h"
#include "lib/dispatcher.h"
#include "shell/config/permissions.h"
#include "shell/shell_texts.h"

namespace brindle {

namespace {

// b must be the expected key, because its length sets the number of rounds. Differences are only
// gathered in diff, with no early exit: "ab" against "abc" gives 2 ^ 3 = 1 from the sizes, and the
// third round adds 'c' ^ 0.
bool same_key(const QString& a, const QString& b) {
  // Constant time in the length of the expected key.
  const QByteArray x = a.toUtf8(), y = b.toUtf8();
  unsigned diff = static_cast<unsigned>(x.size() ^ y.size());
  for (qsizetype i = 0; i < y.size(); ++i) diff |= static_cast<unsigned>(y[i] ^ (i < x.size() ? x[i] : 0));
  return diff == 0;
}

}  // namespace

std::string to_page_json(const Json& value) { return answer_json_text(value); }

Bridge::Bridge(QString invoke_key, std::function<bool()> page_is_local, QObject* parent)
    : QObject(parent),
      key_(std::move(invoke_key)),
      page_is_local_(std::move(page_is_local)),
      queue_(std::make_shared<GuiQueue>(this)) {}

// Respond and PostEvent copies can outlive this object; they share the queue but hold the bridge
// as a bare pointer, so the queue has to be detached before the members go.
Bridge::~Bridge() { queue_->detach(); }

void Bridge::set_routes(CommandRoute program, CommandRoute plugin) {
  program_ = std::move(program);
  plugin_ = std::move(plugin);
}

void Bridge::new_document() {
  ++generation_;
  listeners_.clear();
}

Respond Bridge::make_respond(double id) {
  // Settles at most once, from whichever thread finishes the command.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  // Fixed when the call arrives: a call made in generation 3 that ends in generation 4 no longer
  // matches in answer and emits nothing.
  const uint64_t generation = generation_;
  // The queued call runs on the GUI thread only while the bridge stands.
  return [queue = queue_, self = this, id, generation, settled](Result<Json> result) {
    // Copies of this function share one flag, so when two threads finish the same call, only the
    // one that reads false goes on.
    if (settled->exchange(true)) return;
    queue->queue([self, id, generation, result = std::move(result)] { self->answer(id, generation, result); });
  };
}

void Bridge::answer(double id, uint64_t generation, const Result<Json>& result) {
  if (generation != generation_) return;
  if (result.ok())
    Q_EMIT reply(id, true, QString::fromStdString(to_page_json(result.value())));
  else
    Q_EMIT reply(id, false, QString::fromStdString(result.error()));
}

void Bridge::invoke(const QString& key, double id, const QString& name, const QString& args) {
  Respond respond = make_respond(id);
  const std::string command = name.toStdString();
  if (!same_key(key, key_)) {
    respond(err(std::string(kInvalidInvokeKeyText)));
    return;
  }
  // An unset callback counts as not local.
  const bool local = page_is_local_ && page_is_local_();
  const CallerInfo caller{"main", "main", local};
  if (Status admitted = check_command(command, caller); !admitted) {
    respond(std::move(admitted).take_error());
    return;
  }
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  Json parsed = Json::parse(args.toStdString(), nullptr, false);
  if (parsed.is_discarded()) {
    respond(err(ErrorCode::kInvalidArgument, fill_text(kInvalidArgsText, "", command, "the arguments are not JSON")));
    return;
  }
  const bool is_plugin = command.rfind(kPluginCommandPrefix, 0) == 0;
  const CommandRoute& route = is_plugin ? plugin_ : program_;
  // The route gets a copy of respond, so it can still be called here after the route has returned
  // false.
  if (!route || !route(command, std::move(parsed), respond))
    respond(err(ErrorCode::kNotFound, fill_text(kCommandNotFoundText, command)));
}

void Bridge::post_event(std::string name, Json payload) { event_poster()(std::move(name), std::move(payload)); }

PostEvent Bridge::event_poster() {
  // Queued, also from the GUI thread, so that events keep their order with
  // the answers queued beside them.
  return [queue = queue_, self = this](std::string name, Json payload) {
    queue->queue([self, name = std::move(name), payload = std::move(payload)] { self->emit_event(name, payload); });
  };
}

void Bridge::emit_event(const std::string& name, const Json& payload) {
  // Looked up at delivery, not when the event was queued, so a listener added in between still
  // receives it.
  auto it = listeners_.find(name);
  if (it == listeners_.end() || it->second.empty()) return;
  Q_EMIT nativeEvent(QString::fromStdString(name), QString::fromStdString(to_page_json(payload)));
}

void Bridge::add_listener(const std::string& event, int64_t handler) { listeners_[event].insert(handler); }

void Bridge::remove_listener(const std::string& event, int64_t handler) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(handler);
  if (it->second.empty()) listeners_.erase(it);
}

}  // namespace brindle
