#include "shell/run.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "common/app_dirs.h"
#include "common/os_error.h"
#include "common/uuid.h"
#include "lib/dispatcher.h"
#include "lib/locale_command.h"
#include "update_support/install_detection.h"
#include "updater/portable_install.h"
#include "updater/updater.h"
#include "shell/app_scheme.h"
#include "shell/bridge.h"
#include "shell/bridge_script.h"
#include "shell/config/app_context.h"
#include "shell/instance_server.h"
#include "shell/main_window.h"
#include "shell/native_ui.h"
#include "shell/plugin_commands.h"
#include "shell/qt_host.h"
#include "shell/qt_translations.h"
#include "shell/quit_signals.h"
#include "shell/restart.h"
#include "shell/shell_texts.h"
#include "shell/single_instance.h"
#include "shell/updater_commands.h"
#include "telemetry/commands.h"
#include "telemetry/handle.h"
#include "telemetry/panic_marker.h"
#include "telemetry/startup.h"
#include "shell/tray.h"
#include "toolbox/toolbox_commands.h"

namespace brindle {

using telemetry::TelemetryState;

namespace {

constexpr size_t kContextThreadStack = 8u << 20;

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "brindle: %s\n", text.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

struct ContextJob {
  BuiltinFileTable table;
  AppContext* context = nullptr;
};

// The context is built from constants on a thread with a large stack, as the
// framework expects; the main thread waits for it.
AppContext* generate_context_on_large_stack(BuiltinFileTable table) {
  ContextJob job{table, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  const bool created =
      pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
      pthread_create(
          &thread, &attr,
          [](void* p) -> void* {
            auto* j = static_cast<ContextJob*>(p);
            j->context = new AppContext(generate_app_context(j->table));
            return nullptr;
          },
          &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) fatal(std::string(kContextThreadFailedText));
  pthread_join(thread, nullptr);
  if (job.context == nullptr) fatal("building the application context failed");
  return job.context;
}

QString new_invoke_key() {
  unsigned char bytes[32];
  random_bytes(bytes, sizeof bytes);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
}

QString page_script(const QString& invoke_key) {
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!channel_js.open(QIODevice::ReadOnly)) fatal("the web channel script is missing");
  QString bridge = QString::fromUtf8(kBridgeScript);
  bridge.replace(QStringLiteral("@BRINDLE_INVOKE_KEY@"), invoke_key);
  return QString::fromUtf8(channel_js.readAll()) + QStringLiteral("\n") + bridge;
}

QIcon icon_from(const RgbaImage& image) {
  QImage img(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
             static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(img.copy()));
}

// The web view keeps the page's own storage (its settings in localStorage) in
// a folder only the user can read. Error: why it cannot be used.
Result<std::filesystem::path> webview_storage_dir() {
  auto base = roaming_app_dir();
  if (!base) return err("no data folder (HOME or XDG_DATA_HOME is not usable)");
  const std::filesystem::path dir = *base / "webview";
  for (const auto& d : {*base, dir}) {
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return err(d.string() + ": " + os_error_text(errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return err(dir.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return err(dir.string() + ": not a folder");
  return dir;
}

// A disk profile whose storage lies in the data folder, with no HTTP cache
// (every page is compiled in). Without a usable folder the page still runs,
// on an off-the-record profile that forgets its settings at exit.
QWebEngineProfile* make_profile(QObject* parent) {
  auto dir = webview_storage_dir();
  if (!dir) {
    std::fprintf(stderr, "brindle: the page's settings will not be kept: %s\n", dir.error().c_str());
    return new QWebEngineProfile(parent);
  }
  auto* profile = new QWebEngineProfile(QStringLiteral("webview"), parent);
  const QString path = QString::fromStdString(dir->string());
  profile->setPersistentStoragePath(path);
  profile->setCachePath(path);
  profile->setHttpCacheType(QWebEngineProfile::NoCache);
  profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  return profile;
}

// What ends the event loop, and what follows the exit step.
struct ExitPlan {
  bool restart = false;
  // An installed update ends the run the updater's way: without the exit
  // step, so that the next start classifies the session by the update
  // intent the page recorded.
  bool updated = false;
};

// The folder an update replaces: the one above bin/ when the program runs as
// <folder>/bin/<name> (the relocatable tarball's layout), else the program's
// own folder; and the program file inside it.
void locate_program_folder(const std::string& program, updater::UpdaterConfig& config) {
  const std::filesystem::path file(program);
  const std::filesystem::path dir = file.parent_path();
  if (dir.filename() == "bin" && dir.has_parent_path() && dir.parent_path() != dir.root_path()) {
    config.program_dir = dir.parent_path().string();
    config.program_relative_path = "bin/" + file.filename().string();
  } else {
    config.program_dir = dir.string();
    config.program_relative_path = file.filename().string();
  }
}

updater::UpdaterConfig updater_config(const AppContext& ctx, const ServiceConfig& service) {
  updater::UpdaterConfig config;
  config.service = service;
  config.pubkey = ctx.updater.pubkey;
  config.require_signed_version = ctx.updater.require_signed_version;
  config.current_version = ctx.version;
  if (auto program = program_path()) locate_program_folder(*program, config);
  config.installed_by_package_manager = update_context().kind == InstallKind::kPackageManaged;
  if (auto local = local_app_dir()) {
    std::error_code ec;
    std::filesystem::create_directories(*local, ec);
    config.update_dir = (*local / "updates").string();
  }
  return config;
}

}  // namespace

void run(int argc, char** argv, const RunSettings& run_settings) {
  const ServiceConfig& service = run_settings.service;
  // Signals that come during start-up wait in the pipe until the loop runs.
  install_quit_signal_handlers();
  // The crash marker's handler must find a stack even after an overflow.
  telemetry::install_crash_signal_stack();

  // Managed states, created once and kept for the life of the process.
  auto* app_state = new AppState();
  auto* telemetry = new TelemetryState();
  auto* toolbox = new ToolboxState();
  // Kept for the life of the process: the service clients read it.
  const auto* service_config = new ServiceConfig(service);

  AppContext* built = generate_context_on_large_stack(program_builtin_files());
  if (run_settings.version) built->version = *run_settings.version;
  if (run_settings.updater_pubkey) {
    built->updater.pubkey = *run_settings.updater_pubkey;
    built->plugin_settings["updater"]["pubkey"] = built->updater.pubkey;
  }
  const AppContext* ctx = built;
  const WindowConfig& window_config = ctx->main_window();

  // Single instance, before anything else is built: a second start hands
  // over and ends here, before any window exists.
  std::unique_ptr<InstanceLock> instance_lock;
  {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string cwd = QDir::currentPath().toStdString();
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) cwd = buf;
    auto dir = instance_runtime_dir();
    if (!dir) {
      std::fprintf(stderr, "brindle: no runtime folder (%s); running without the single-instance rule\n",
                   dir.error().c_str());
    } else {
      // A copy started by a restart waits for the process it replaces to end.
      auto claim = claim_instance(instance_names(*dir, instance_key(ctx->identifier)), args, cwd,
                                  std::chrono::milliseconds(5000), take_restarted_from());
      if (!claim) fatal(claim.error());
      if (claim->outcome == InstanceOutcome::kHandedOver) {
        std::fflush(nullptr);
        ::_exit(0);
      }
      instance_lock = std::make_unique<InstanceLock>(std::move(claim->lock));
    }
  }

  // Kept for the life of the process: update commands run on threads of
  // their own. A portable copy that runs after an update drops the previous
  // version and any unfinished staging folder, as far as its updates recorded
  // making them. Install detection may read the whole package database, so
  // both run on a thread of their own while the window comes up; the updater
  // is handed out only once they are done.
  const std::shared_future<updater::Updater*> program_updater =
      std::async(std::launch::async, [ctx, service_config] {
        auto* u = new updater::Updater(updater_config(*ctx, *service_config));
        if (!u->config().installed_by_package_manager && !u->config().program_dir.empty())
          updater::finish_portable_update(u->config().program_dir, u->config().update_dir);
        return u;
      }).share();

  register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  auto* app = new QApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QString::fromStdString(ctx->product_name));
  QApplication::setApplicationVersion(QString::fromStdString(ctx->version));
  QGuiApplication::setDesktopFileName(QString::fromStdString(ctx->identifier));
  (void)apply_qt_translations("");  // the current locale is empty (zh-CN) until the page names one

  ExitPlan exit_plan;
  auto request_exit = [] { QCoreApplication::exit(0); };

  if (!ctx->default_window_icon) fatal("the default window icon is missing");
  // Window and tray carry the identifier that names the desktop entry and
  // the installed icon, so the desktop groups them; where that icon is not
  // installed, the built-in image stands in.
  const QIcon icon = QIcon::fromTheme(QString::fromStdString(ctx->identifier), icon_from(*ctx->default_window_icon));
  QApplication::setWindowIcon(icon);

  // Window "main" with its web view.
  auto* window = new MainWindow(
      window_config, *telemetry, [] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, request_exit);
  auto* profile = make_profile(window);
  profile->installUrlSchemeHandler(kAppScheme, new AppSchemeHandler(*ctx, profile));
  auto* page = new AppPage(profile, window->view());
  QWebEngineSettings* settings = page->settings();
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  window->view()->setPage(page);
  // The engine may set its own dispositions while it starts; ours win.
  install_quit_signal_handlers();

  // The bridge: a fresh invoke key each run, the channel in the main world,
  // the page script in the main frame only.
  const QString invoke_key = new_invoke_key();
  auto* bridge = new Bridge(invoke_key, page, page);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("bridge"), bridge);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  QWebEngineScript script;
  script.setName(QStringLiteral("brindle-bridge"));
  script.setSourceCode(page_script(invoke_key));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);

  // Command routes: the program's commands through the dispatcher, the
  // admitted plugin commands here.
  auto* folder_picker = new QtFolderPicker(app);
  auto* event_sink = new QtEventSink(bridge);
  auto* taskbar = new QtTaskbar();
  auto* save_dialog = new QtSaveDialog(app);
  auto* host = new Host{*event_sink, *folder_picker, *taskbar, save_dialog};
  auto* native_ui = new QtNativeUi(window, nullptr);
  std::vector<CommandEntry> commands = program_command_entries();
  for (auto& e : toolbox_command_entries(*toolbox, *service_config)) commands.push_back(std::move(e));
  for (auto& e : locale_command_entries(*native_ui)) commands.push_back(std::move(e));
  for (auto& e : telemetry::telemetry_command_entries(*telemetry)) commands.push_back(std::move(e));
  auto* dispatcher = new Dispatcher(*app_state, *host, std::move(commands));
  std::unique_ptr<InstanceServer> instance_server;
  // Starts `program` (default: the program at this process's path) for a
  // restart; this process then ends. The new copy waits for this process to
  // end, and must not hand over to it meanwhile.
  auto start_copy = [&exit_plan, &instance_server](const std::string& program) -> Status {
    if (exit_plan.restart) return ok_status();
    if (instance_server) instance_server->stop_listening();
    QStringList qargs = QCoreApplication::arguments();
    qargs.removeFirst();
    std::vector<std::string> args;
    for (const QString& a : qargs) args.push_back(a.toStdString());
    const std::string cwd = QDir::currentPath().toStdString();
    Status started = start_detached_copy(args, cwd, program);
    if (!started) {
      if (instance_server)
        if (Status listening = instance_server->listen(); !listening)
          std::fprintf(stderr, "brindle: cannot accept a second start: %s\n", listening.error().c_str());
      return started;
    }
    exit_plan.restart = true;
    return ok_status();
  };
  auto* plugins = new PluginCommands(*ctx, window, bridge, [start_copy] { return start_copy({}); }, app);
  // Built at the first updater command, waiting for the updater if its
  // thread is still at work.
  auto make_updater_commands = [=, &exit_plan] {
    updater::Updater& u = *program_updater.get();
    // After an update the running file is the previous version; the new one
    // lies at the program folder's path.
    const std::string updated_program = u.config().program_dir + "/" + u.config().program_relative_path;
    return new UpdaterCommands(
        u, [bridge](std::string name, Json payload) { bridge->post_event(std::move(name), std::move(payload)); },
        [app](std::function<void()> fn) { QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection); },
        [start_copy, updated_program, &exit_plan]() -> Status {
          Status started = start_copy(updated_program);
          if (started) exit_plan.updated = true;
          return started;
        },
        [] { QCoreApplication::exit(0); });
  };
  plugins->set_updater([make_updater_commands, updater_commands = static_cast<UpdaterCommands*>(nullptr)](
                           const std::string& cmd, const Json& args, Respond respond) mutable {
    if (updater_commands == nullptr) updater_commands = make_updater_commands();
    return updater_commands->run(cmd, args, std::move(respond));
  });
  bridge->set_routes(
      [dispatcher](const std::string& name, Json args, Respond respond) {
        return dispatcher->dispatch(name, std::move(args), std::move(respond));
      },
      [plugins](const std::string& name, const Json& args, Respond respond) {
        return plugins->run(name, args, std::move(respond));
      });

  if (instance_lock) {
    instance_server = std::make_unique<InstanceServer>(
        std::move(*instance_lock),
        [window](const std::vector<std::string>&, const std::string&) { window->bring_to_front(); }, nullptr);
    if (Status listening = instance_server->listen(); !listening)
      std::fprintf(stderr, "brindle: cannot accept a second start: %s\n", listening.error().c_str());
  }

  // Setup: the tray, its handlers and the window's; telemetry keeps no handle
  // until its start-up is part of the program, so reports are dropped.
  auto show_main_window = [window, telemetry] {
    window->bring_to_front();
    telemetry::send_visibility_change(*telemetry, window->isVisible());
  };
  auto* tray = new Tray(icon, show_main_window, request_exit, app);
  native_ui->set_tray(tray);
  watch_quit_signals(app, request_exit);

  page->load(QUrl(QStringLiteral("app://main/") + QString::fromStdString(window_config.url)));
  if (window_config.visible) window->show();

  // Last step of setup: telemetry starts off the main thread; once its
  // handle is stored, the window's visibility is read on the main thread
  // and posted.
  telemetry::start_telemetry(
      *telemetry, telemetry::default_telemetry_config(ctx->version, service.origin, service.ca_file),
      [window](TelemetryState& state) {
        QMetaObject::invokeMethod(
            window, [window, &state] { telemetry::send_visibility_change(state, window->isVisible()); },
            Qt::QueuedConnection);
      });

  const int code = QApplication::exec();

  if (!exit_plan.updated) telemetry::run_exit_step(*telemetry);
  // The engine writes the page's storage lazily. Closing the page, then its
  // profile, then the engine itself puts every pending write on disk before
  // the process ends, and before a restarted copy opens the same storage.
  delete window;
  // The tray icon's window must go while the application still stands.
  delete tray;
  // The new copy, started already, waits for this process to end, so none of
  // the above is raced however long it takes.
  if (exit_plan.restart && instance_server) instance_server->release();
  delete app;
  std::fflush(nullptr);
  // No static destructor may race a detached worker.
  ::_exit(code);
}

}  // namespace brindle
