/*
 * Carries out the page's "plugin:<group>|<command>" calls with Qt and desktop services and answers
 * them through a Respond callback. run() splits the name and picks a branch. Window queries and
 * URL opening hand back a Result that run() sends on, while dialogs and revealing files take the
 * callback with them and may answer later, from a Qt signal. Helpers shared by the branches read
 * the arguments and turn a missing or mistyped one into an error. The window and the bridge can be
 * null at any call and are tested before use.
 */
#include "shell/plugin_commands.h"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>
#include <QUrl>
#include <QWindow>
#include <cerrno>
#include <cmath>

#include "common/fill_text.h"
#include "common/os_error.h"
#include "shell/config/app_context.h"
#include "shell/config/permissions.h"
#include "shell/shell_texts.h"
#include "shell/spawn.h"

namespace brindle {

namespace {

constexpr std::string_view kWindowNotFound = "window not found";
constexpr std::string_view kInvalidEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// The desktop's handler for URLs and folders.
constexpr const char* kOpenProgram = "xdg-open";

// The inner text, which explains the missing key, fills the last place of the outer one, after the
// key and the command.
Error missing_key(const std::string& cmd, const char* key) {
  return err(ErrorCode::kInvalidArgument,
             fill_text(kInvalidArgsText, key, cmd, fill_text(kMissingKeyDetail, cmd, key)));
}

Error wrong_type(const std::string& cmd, const char* key, const char* expected) {
  return err(ErrorCode::kInvalidArgument,
             fill_text(kInvalidArgsText, key, cmd, std::string("invalid type: expected ") + expected));
}

Error not_available(const std::string& name) {
  return err(ErrorCode::kUnsupported, fill_text(kCommandNotAvailableText, name));
}

// Absent key, null value and arguments that are no object all give nullptr, so {"title": null}
// reads as no title. The result points into `args` and is valid only as long as that is.
const Json* field(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

// An empty string passes; only absence and a wrong type are errors.
Result<std::string> required_text(const std::string& cmd, const Json& args, const char* key) {
  const Json* v = field(args, key);
  if (!v) return missing_key(cmd, key);
  if (!v->is_string()) return wrong_type(cmd, key, "a string");
  return v->get<std::string>();
}

// An absent key is a success that holds no value. Callers therefore test twice: the Result for an
// error, then the optional for a text.
Result<std::optional<std::string>> optional_text(const std::string& cmd, const Json& args, const char* key) {
  const Json* v = field(args, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return wrong_type(cmd, key, "a string");
  return std::optional<std::string>(v->get<std::string>());
}

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  // Read as unsigned because std::isalnum is undefined for negative values, which bytes above 127
  // become where char is signed.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// Rounds to whole pixels: a width of 1001 at a scale of 1.25 is 1251.25 and is sent as 1251.
Json size_json(double w, double h) { return Json{{"width", std::lround(w)}, {"height", std::lround(h)}}; }
Json pos_json(double x, double y) { return Json{{"x", std::lround(x)}, {"y", std::lround(y)}}; }

Json monitor_json(const QScreen* s) {
  // Becomes JSON null, the page's sign that there is no such monitor.
  if (!s) return nullptr;
  const double dpr = s->devicePixelRatio();
  // Qt gives these in logical pixels. Multiplied by the screen's own ratio they become physical
  // ones: 1920x1080 at 1.5 is sent as 2880x1620.
  const QRect g = s->geometry(), a = s->availableGeometry();
  return Json{{"name", s->name().toStdString()},
              {"size", size_json(g.width() * dpr, g.height() * dpr)},
              {"position", pos_json(g.x() * dpr, g.y() * dpr)},
              {"workArea",
               {{"position", pos_json(a.x() * dpr, a.y() * dpr)}, {"size", size_json(a.width() * dpr, a.height() * dpr)}}},
              {"scaleFactor", dpr}};
}

}  // namespace

PluginCommands::PluginCommands(const AppContext& ctx, QWidget* main_window, Bridge* bridge, StartRestart restart,
                               QObject* parent)
    : QObject(parent), ctx_(ctx), window_(main_window), bridge_(bridge), restart_(std::move(restart)) {}

// Each path returns true: a call that no branch takes is still answered, with the "not available"
// error at the end. The form "return respond(...), true" answers first and then yields true.
bool PluginCommands::run(const std::string& name, const Json& args, Respond respond) {
  const size_t bar = name.find('|');
  // 7 is the length of "plugin:", which the name is taken to begin with: "plugin:window|title"
  // gives "window" and "title". Without a bar both parts stay empty and no branch fits.
  const std::string group = bar == std::string::npos ? std::string() : name.substr(7, bar - 7);
  const std::string cmd = bar == std::string::npos ? std::string() : name.substr(bar + 1);

  if (group == "event") {
    if (cmd == "listen" || cmd == "unlisten" || cmd == "emit" || cmd == "emit_to") {
      auto event = required_text(name, args, "event");
      if (!event) return respond(std::move(event).take_error()), true;
      if (!valid_event_name(*event))
        return respond(err(ErrorCode::kInvalidArgument, std::string(kInvalidEventName))), true;
      if (cmd == "listen" || cmd == "unlisten") {
        // The handler's number doubles as the event id: listen answers with the number it was
        // given, and unlisten expects that number back as "eventId".
        const Json* id = field(args, cmd == "listen" ? "handler" : "eventId");
        const char* key = cmd == "listen" ? "handler" : "eventId";
        if (!id) return respond(missing_key(name, key)), true;
        if (!id->is_number_integer()) return respond(wrong_type(name, key, "an integer")), true;
        // Without a bridge nothing is registered or removed, yet the page gets the same answer.
        if (bridge_) {
          if (cmd == "listen")
            bridge_->add_listener(*event, id->get<int64_t>());
          else
            bridge_->remove_listener(*event, id->get<int64_t>());
        }
        respond(cmd == "listen" ? Json(id->get<int64_t>()) : Json(nullptr));
        return true;
      }
      // An absent payload and a null one look alike here, and both are posted as JSON null.
      const Json* payload = field(args, "payload");
      if (bridge_) bridge_->post_event(*event, payload ? *payload : Json(nullptr));
      respond(Json(nullptr));
      return true;
    }
  } else if (group == "app") {
    if (cmd == "name") return respond(Json(ctx_.product_name)), true;
    if (cmd == "version") return respond(Json(ctx_.version)), true;
    if (cmd == "identifier") return respond(Json(ctx_.identifier)), true;
  } else if (group == "window") {
    auto r = window_query(cmd, args, name);
    // kUnsupported is window_query's sign for a command it does not know, and leads to the common
    // answer at the end. Other errors, such as a missing window, are sent from here.
    if (!r.is(ErrorCode::kUnsupported)) {
      respond(std::move(r));
      return true;
    }
  } else if (group == "dialog") {
    if (cmd == "open") return dialog_open(name, args, std::move(respond)), true;
    if (cmd == "message" || cmd == "confirm") return dialog_message(name, args, cmd == "confirm", std::move(respond)), true;
  } else if (group == "opener") {
    if (cmd == "open_url") return respond(open_url(name, args)), true;
    if (cmd == "reveal_item_in_dir") return reveal_item_in_dir(name, args, std::move(respond)), true;
  } else if (group == "updater") {
    // The callback is passed without std::move, since a handler that returns false leaves the
    // answer to the last lines of this method.
    if (updater_ && updater_(cmd, args, respond)) return true;
  } else if (group == "process") {
    if (cmd == "restart") {
      if (!restart_) return respond(not_available(name)), true;
      // The new copy runs before this process ends; if it could not be
      // started, the page hears why and this process runs on.
      if (Status started = restart_(); !started) return respond(std::move(started).take_error()), true;
      respond(Json(nullptr));
      // After the answer is queued, so the page hears it before the loop ends.
      QMetaObject::invokeMethod(this, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
      return true;
    }
  }
  respond(not_available(name));
  return true;
}

// The label is looked at before the command, so an unknown command for another window answers
// "window not found". No label means the main window.
Result<Json> PluginCommands::window_query(const std::string& cmd, const Json& args, const std::string& name) {
  auto label = optional_text(name, args, "label");
  if (!label) return std::move(label).take_error();
  if (label->has_value() && **label != "main") return err(ErrorCode::kNotFound, std::string(kWindowNotFound));
  QWidget* w = window_.data();
  if (!w) return err(ErrorCode::kNotFound, std::string(kWindowNotFound));
  // Qt measures in logical pixels; the sizes and positions below are multiplied by this to give
  // physical ones.
  const double dpr = w->devicePixelRatioF();
  const Qt::WindowFlags flags = w->windowFlags();

  if (cmd == "title") return Json(w->windowTitle().toStdString());
  if (cmd == "is_visible") return Json(w->isVisible());
  if (cmd == "is_minimized") return Json(w->isMinimized());
  if (cmd == "is_maximized") return Json(w->isMaximized());
  if (cmd == "is_fullscreen") return Json(w->isFullScreen());
  if (cmd == "is_focused") return Json(w->isActiveWindow());
  if (cmd == "is_enabled") return Json(w->isEnabled());
  if (cmd == "is_decorated") return Json(!flags.testFlag(Qt::FramelessWindowHint));
  // A window of fixed size has equal minimum and maximum, so a difference between them means the
  // user can resize it.
  if (cmd == "is_resizable") return Json(w->minimumSize() != w->maximumSize());
  if (cmd == "is_closable") return Json(true);
  if (cmd == "is_maximizable") return Json(w->minimumSize() != w->maximumSize());
  if (cmd == "is_minimizable") return Json(true);
  if (cmd == "is_always_on_top") return Json(flags.testFlag(Qt::WindowStaysOnTopHint));
  if (cmd == "scale_factor") return Json(dpr);
  if (cmd == "inner_size") return size_json(w->width() * dpr, w->height() * dpr);
  if (cmd == "outer_size") return size_json(w->frameGeometry().width() * dpr, w->frameGeometry().height() * dpr);
  if (cmd == "inner_position") {
    // The top left corner of the area inside the frame; outer_position below takes the corner of
    // the frame itself.
    const QPoint p = w->mapToGlobal(QPoint(0, 0));
    return pos_json(p.x() * dpr, p.y() * dpr);
  }
  if (cmd == "outer_position") return pos_json(w->frameGeometry().x() * dpr, w->frameGeometry().y() * dpr);
  if (cmd == "theme") {
    const QColor c = w->palette().color(QPalette::Window);
    // Lightness runs from 0 to 255, so 128 splits the scale in half.
    return Json(c.lightness() < 128 ? "dark" : "light");
  }
  if (cmd == "current_monitor") return monitor_json(w->screen());
  if (cmd == "primary_monitor") return monitor_json(QGuiApplication::primaryScreen());
  if (cmd == "available_monitors") {
    Json all = Json::array();
    for (const QScreen* s : QGuiApplication::screens()) all.push_back(monitor_json(s));
    return all;
  }
  if (cmd == "cursor_position") {
    const QPoint p = QCursor::pos();
    return pos_json(p.x() * dpr, p.y() * dpr);
  }
  if (cmd == "get_all_windows") return Json::array({"main"});
  // The one branch here that changes the window instead of reading from it.
  if (cmd == "internal_toggle_maximize") {
    if (w->isMaximized())
      w->showNormal();
    else
      w->showMaximized();
    return Json(nullptr);
  }
  // run() recognizes this error's code and takes it to mean that no query has this name.
  return not_available(name);
}

// Starts the dialog and returns at once; the answer comes from the signal handlers connected
// below. Only a mistyped "options" is answered directly.
void PluginCommands::dialog_open(const std::string& name, const Json& args, Respond respond) {
  const Json* opts = field(args, "options");
  if (opts && !opts->is_object()) return respond(wrong_type(name, "options", "an object"));
  const Json options = opts ? *opts : Json::object();
  // Unlike the argument helpers above, these two are lenient: an option of the wrong type counts
  // as not given.
  auto flag = [&](const char* key) { return options.contains(key) && options[key].is_boolean() && options[key].get<bool>(); };
  auto text = [&](const char* key) {
    return options.contains(key) && options[key].is_string() ? QString::fromStdString(options[key].get<std::string>())
                                                             : QString();
  };
  const bool directory = flag("directory");
  const bool multiple = flag("multiple");

  // Without a folder of the page's choosing, the home folder: Qt would
  // otherwise start in the program's working folder.
  const QString start = text("defaultPath");
  auto* dialog = new QFileDialog(nullptr, text("title"), start.isEmpty() ? QDir::homePath() : start);
  // The dialog has no parent to delete it, so it must delete itself on closing.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // "directory" wins over "multiple" in the choice of mode, but "multiple" still shapes the
  // answer: with both set, the chosen folder is sent as an array of one.
  dialog->setFileMode(directory ? QFileDialog::Directory
                                : (multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile));
  if (directory) dialog->setOption(QFileDialog::ShowDirsOnly);
  if (!directory && options.contains("filters") && options["filters"].is_array()) {
    QStringList filters;
    for (const Json& f : options["filters"]) {
      // A malformed filter is skipped and the others are kept.
      if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
      QStringList globs;
      for (const Json& e : f["extensions"])
        if (e.is_string()) globs << QStringLiteral("*.") + QString::fromStdString(e.get<std::string>());
      const QString label = f.contains("name") && f["name"].is_string() ? QString::fromStdString(f["name"].get<std::string>()) : QString();
      // A filter named "Images" with the extensions "png" and "jpg" becomes "Images (*.png
      // *.jpg)", the form Qt reads its patterns from.
      filters << QStringLiteral("%1 (%2)").arg(label, globs.join(' '));
    }
    if (!filters.isEmpty()) dialog->setNameFilters(filters);
  }
  // Answers once, when the dialog closes; a dialog destroyed unanswered
  // answers null through the same guard.
  auto answered = std::make_shared<bool>(false);
  // The flag is set before anything is sent, so the destroyed handler, which runs after this one,
  // stays silent. Cancelling answers null whether one file or several were asked for.
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, respond, multiple, answered](int result) {
    *answered = true;
    const QStringList picked = dialog->selectedFiles();
    if (result != QDialog::Accepted || picked.isEmpty()) return respond(Json(nullptr));
    if (multiple) {
      Json all = Json::array();
      for (const QString& p : picked) all.push_back(p.toStdString());
      return respond(all);
    }
    respond(Json(picked.first().toStdString()));
  });
  // This handler touches only its own copies of the callback and the flag, because the dialog is
  // already being torn down when it runs.
  QObject::connect(dialog, &QObject::destroyed, [respond, answered] {
    if (!*answered) respond(Json(nullptr));
  });
  // Used instead of exec(), which would run a nested event loop until the user had chosen.
  dialog->open();
}

// "message" and "confirm" differ only in the Cancel button. Both answer true for OK, from a signal
// and not from this call.
void PluginCommands::dialog_message(const std::string& name, const Json& args, bool confirm, Respond respond) {
  auto message = required_text(name, args, "message");
  if (!message) return respond(std::move(message).take_error());
  auto title = optional_text(name, args, "title");
  if (!title) return respond(std::move(title).take_error());
  // A missing title falls back to the product name. With the main window as parent, the box blocks
  // that window and is deleted along with it.
  auto* box = new QMessageBox(QMessageBox::NoIcon, QString::fromStdString(title->value_or(ctx_.product_name)),
                              QString::fromStdString(*message),
                              confirm ? (QMessageBox::Ok | QMessageBox::Cancel) : QMessageBox::Ok, window_.data());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  auto answered = std::make_shared<bool>(false);
  QObject::connect(box, &QMessageBox::finished, box, [box, respond, answered](int) {
    *answered = true;
    // Decided by the button and not by the result code. Escape in a confirm box counts as Cancel
    // and so answers false.
    respond(Json(box->clickedButton() == box->button(QMessageBox::Ok)));
  });
  // A box that goes without being answered, as when its parent window is deleted, counts as not
  // confirmed.
  QObject::connect(box, &QObject::destroyed, [respond, answered] {
    if (!*answered) respond(Json(false));
  });
  box->open();
}

Result<Json> PluginCommands::open_url(const std::string& name, const Json& args) {
  auto url = required_text(name, args, "url");
  if (!url) return std::move(url).take_error();
  auto with = optional_text(name, args, "with");
  if (!with) return std::move(with).take_error();
  // The view points into `with`, which lives until this method returns. Any application named here
  // makes check_open_url refuse.
  const std::optional<std::string_view> app = with->has_value() ? std::optional<std::string_view>(**with) : std::nullopt;
  // The scope is checked on the text exactly as the page sent it, before any parsing can change
  // its form.
  if (Status allowed = check_open_url(*url, app); !allowed) return std::move(allowed).take_error();
  // Strict mode rejects a malformed URL, where Qt's default mode would try to repair it.
  const QUrl parsed(QString::fromStdString(*url), QUrl::StrictMode);
  // An invalid URL and a handler that could not be started give the page the same text as a
  // refusal by the scope.
  if (!parsed.isValid() || !spawn_detached(kOpenProgram, {parsed.toEncoded().toStdString()}))
    return err(ErrorCode::kPermissionDenied, fill_text(kUrlNotAllowedText, *url));
  return Json(nullptr);
}

// Takes a list in "paths" or a single "path"; when both are given the list is used and "path" is
// not read.
void PluginCommands::reveal_item_in_dir(const std::string& name, const Json& args, Respond respond) {
  QStringList paths;
  if (const Json* many = field(args, "paths")) {
    if (!many->is_array()) return respond(wrong_type(name, "paths", "a sequence"));
    // Refused here because paths.first() below needs at least one entry.
    if (many->empty())
      return respond(err(ErrorCode::kInvalidArgument, fill_text(kInvalidArgsText, "paths", name, kEmptyListDetail)));
    for (const Json& p : *many) {
      if (!p.is_string()) return respond(wrong_type(name, "paths", "a sequence of strings"));
      paths << QString::fromStdString(p.get<std::string>());
    }
  } else {
    auto one = required_text(name, args, "path");
    if (!one) return respond(std::move(one).take_error());
    paths << QString::fromStdString(*one);
  }
  QStringList uris;
  for (const QString& p : paths) {
    const QFileInfo info(p);
    // The whole list is checked before anything is opened, so one relative or missing path refuses
    // the entire call.
    if (!info.isAbsolute() || !info.exists()) return respond(err(ErrorCode::kNotFound, os_error_text(ENOENT)));
    uris << QUrl::fromLocalFile(info.absoluteFilePath()).toString();
  }
  // The fallback can show one folder only, that of the first item: "/tmp/docs/a.txt" gives
  // "/tmp/docs".
  const QString folder = QFileInfo(paths.first()).absolutePath();
  // The desktop's file manager selects the items; without one, the folder
  // opens in the default handler.
  const std::string folder_path = folder.toStdString();
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a session bus no file manager can be asked. The page gets null whether or not the
  // folder could be opened.
  if (!bus.isConnected()) {
    (void)spawn_detached(kOpenProgram, {folder_path});
    return respond(Json(nullptr));
  }
  QDBusMessage msg = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                    "org.freedesktop.FileManager1", "ShowItems");
  msg << uris << QString();
  // Asynchronous, so the GUI thread does not wait for the file manager. No reply within 5000 ms
  // counts as an error and leads to the fallback below.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg, 5000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, folder_path, respond] {
    if (watcher->isError()) (void)spawn_detached(kOpenProgram, {folder_path});
    watcher->deleteLater();
    respond(Json(nullptr));
  });
}

}  // namespace brindle
