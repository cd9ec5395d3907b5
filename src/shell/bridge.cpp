#include "shell/bridge.h"

#include <QWebEnginePage>
#include <atomic>
#include <memory>

#include "common/fill_text.h"
#include "lib/dispatcher.h"
#include "shell/app_scheme.h"
#include "shell/config/permissions.h"
#include "shell/shell_texts.h"

namespace brindle {

namespace {

bool same_key(const QString& a, const QString& b) {
  // Constant time in the length of the expected key.
  const QByteArray x = a.toUtf8(), y = b.toUtf8();
  unsigned diff = static_cast<unsigned>(x.size() ^ y.size());
  for (qsizetype i = 0; i < y.size(); ++i) diff |= static_cast<unsigned>(y[i] ^ (i < x.size() ? x[i] : 0));
  return diff == 0;
}

}  // namespace

std::string to_page_json(const Json& value) { return answer_json_text(value); }

Bridge::Bridge(QString invoke_key, QWebEnginePage* page, QObject* parent)
    : QObject(parent), key_(std::move(invoke_key)), page_(page) {
  connect(page, &QWebEnginePage::loadStarted, this, &Bridge::new_document);
}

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
  QPointer<Bridge> self(this);
  const uint64_t generation = generation_;
  return [self, id, generation, settled](Result<Json> result) {
    if (settled->exchange(true)) return;
    QMetaObject::invokeMethod(
        self.data(),
        [self, id, generation, result = std::move(result)] {
          if (self) self->answer(id, generation, result);
        },
        Qt::QueuedConnection);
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
  const bool local = page_ && is_app_origin(page_->url());
  const CallerInfo caller{"main", "main", local};
  if (Status admitted = check_command(command, caller); !admitted) {
    respond(std::move(admitted).take_error());
    return;
  }
  Json parsed = Json::parse(args.toStdString(), nullptr, false);
  if (parsed.is_discarded()) {
    respond(err(ErrorCode::kInvalidArgument, fill_text(kInvalidArgsText, "", command, "the arguments are not JSON")));
    return;
  }
  const bool is_plugin = command.rfind(kPluginCommandPrefix, 0) == 0;
  const CommandRoute& route = is_plugin ? plugin_ : program_;
  if (!route || !route(command, std::move(parsed), respond))
    respond(err(ErrorCode::kNotFound, fill_text(kCommandNotFoundText, command)));
}

void Bridge::post_event(std::string name, Json payload) {
  QPointer<Bridge> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, name = std::move(name), payload = std::move(payload)] {
        if (self) self->emit_event(name, payload);
      },
      Qt::QueuedConnection);
}

void Bridge::emit_event(const std::string& name, const Json& payload) {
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
