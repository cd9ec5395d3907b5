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
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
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
#include <vector>

#include "common/app_dirs.h"
#include "common/os_error.h"
#include "common/uuid.h"
#include "lib/dispatcher.h"
#include "lib/locale_command.h"
#include "lib/page_language.h"
#include "lib/services_command.h"
#include "update_support/install_detection.h"
#include "update_support/task_guard.h"
#include "updater/minisign.h"
#include "updater/portable_install.h"
#include "updater/updater.h"
#include "shell/app_scheme.h"
#include "shell/bridge.h"
#include "shell/bridge_script.h"
#include "shell/config/app_context.h"
#include "shell/gui_queue.h"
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
// How long a quit waits for commands still running (a rename run finishing
// its file, a save finishing its write) before the window goes.
constexpr std::chrono::milliseconds kRunningCommandsWait{2000};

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
// a folder only the user can read; the page's chosen language, which the
// program writes itself, lies there too. A new account may not have the data
// folder's parents yet (~/.local/share): the missing ones are made readable
// by the user only, as the XDG base-directory rules ask. Error: why it
// cannot be used.
Result<std::filesystem::path> webview_storage_dir() {
  auto base = roaming_app_dir();
  if (!base) return err("no data folder (HOME or XDG_DATA_HOME is not usable)");
  const std::filesystem::path dir = *base / "webview";
  std::vector<std::filesystem::path> to_make;
  for (std::filesystem::path p = base->parent_path(); p.has_relative_path(); p = p.parent_path()) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) break;
    to_make.push_back(p);
  }
  to_make.insert(to_make.begin(), {dir, *base});
  for (auto d = to_make.rbegin(); d != to_make.rend(); ++d) {
    if (::mkdir(d->c_str(), 0700) != 0 && errno != EEXIST) return err(d->string() + ": " + os_error_text(errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return err(dir.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return err(dir.string() + ": not a folder");
  return dir;
}

// A disk profile whose storage lies in `dir`, with no HTTP cache (every page
// is compiled in). Without a usable folder the page still runs, on an
// off-the-record profile that forgets its settings at exit.
QWebEngineProfile* make_profile(const Result<std::filesystem::path>& dir, QObject* parent) {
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

// One run of the program. Each step builds what the next ones use, and
// run() takes them in the order the program starts; everything built is kept
// for the life of the process, which ends with _exit.
class ProgramRun {
 public:
  ProgramRun(int argc, char** argv, const RunSettings& settings) : argc_(argc), argv_(argv), settings_(settings) {}

  [[noreturn]] void run() {
    // Signals that come during start-up wait in the pipe until the loop runs.
    install_quit_signal_handlers();
    // The crash marker's handler must find a stack even after an overflow.
    install_crash_signal_stack();
    create_managed_states();
    build_context();
    claim_single_instance();
    start_updater();
    create_application();
    create_main_window();
    install_bridge();
    install_command_routes();
    accept_second_starts();
    watch_quit_signals(app_, &request_exit);
    show_main_window();
    finish_after_first_load();
    start_telemetry();
    exit_program(QApplication::exec());
  }

 private:
  // What ends the event loop, and what follows the exit step.
  struct ExitPlan {
    bool restart = false;
    // An installed update ends the run the updater's way: without the exit
    // step, so that the next start classifies the session by the update
    // intent the page recorded.
    bool updated = false;
  };

  static void request_exit() { QCoreApplication::exit(0); }

  // Managed states, created once, empty.
  void create_managed_states() {
    app_state_ = new AppState();
    telemetry_ = new TelemetryState();
    toolbox_ = new ToolboxState();
    // The service clients read it for the life of the process.
    service_ = new ServiceConfig(settings_.service);
  }

  void build_context() {
    AppContext* built = generate_context_on_large_stack(program_builtin_files());
    if (settings_.version) built->version = *settings_.version;
    if (settings_.updater_pubkey) {
      built->updater.pubkey = *settings_.updater_pubkey;
      built->plugin_settings["updater"]["pubkey"] = built->updater.pubkey;
    }
    ctx_ = built;
  }

  // Before anything else is built: a second start hands over and ends here,
  // before any window exists.
  void claim_single_instance() {
    std::vector<std::string> args(argv_ + 1, argv_ + argc_);
    std::string cwd = QDir::currentPath().toStdString();
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) cwd = buf;
    auto dir = instance_runtime_dir();
    if (!dir) {
      std::fprintf(stderr, "brindle: no runtime folder (%s); running without the single-instance rule\n",
                   dir.error().c_str());
      return;
    }
    // A copy started by a restart waits until the process it replaces has
    // released the instance lock or ended, unless a live instance takes the
    // start meanwhile (the named process was not on its way out).
    auto claim = claim_instance(instance_names(*dir, instance_key(ctx_->identifier)), args, cwd,
                                std::chrono::milliseconds(5000), take_restarted_from());
    if (!claim) fatal(claim.error());
    if (claim->outcome == InstanceOutcome::kHandedOver) {
      std::fflush(nullptr);
      ::_exit(0);
    }
    instance_lock_ = std::make_unique<InstanceLock>(std::move(claim->lock));
  }

  // Update commands run on threads of their own. A portable copy that runs
  // after an update drops the previous version and any unfinished staging
  // folder, as far as its updates recorded making them. Install detection may
  // read the whole package database, so both run on a thread of their own
  // while the window comes up; the updater is handed out only once they are
  // done.
  void start_updater() {
    program_updater_ = std::async(std::launch::async, [ctx = ctx_, service = service_] {
                         auto* u = new updater::Updater(updater_config(*ctx, *service));
                         if (!u->config().installed_by_package_manager && !u->config().program_dir.empty())
                           updater::finish_portable_update(u->config().program_dir, u->config().update_dir);
                         return u;
                       }).share();
  }

  void create_application() {
    register_app_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    app_ = new QApplication(argc_, argv_);
    app_queue_ = std::make_shared<GuiQueue>(app_);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QString::fromStdString(ctx_->product_name));
    QApplication::setApplicationVersion(QString::fromStdString(ctx_->version));
    QGuiApplication::setDesktopFileName(QString::fromStdString(ctx_->identifier));
    (void)apply_qt_translations("");  // the current locale is empty (zh-CN) until the page names one

    if (!ctx_->default_window_icon) fatal("the default window icon is missing");
    // The built-in image, drawn from the same source as the installed icon,
    // until the icon theme has been searched after the first load.
    QApplication::setWindowIcon(icon_from(*ctx_->default_window_icon));
  }

  // Window "main" with its web view.
  void create_main_window() {
    window_ = new MainWindow(
        ctx_->main_window(), *telemetry_, [] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, &request_exit);
    const auto settings_dir = webview_storage_dir();
    // The page's chosen language is the program's to write (page_language.h),
    // in the same folder.
    if (settings_dir) page_settings_ = HeldFolder(*settings_dir);
    auto* profile = make_profile(settings_dir, window_);
    profile->installUrlSchemeHandler(kAppScheme, new AppSchemeHandler(*ctx_, profile));
    page_ = new AppPage(profile, window_->view(), *new StartFolder());
    QWebEngineSettings* settings = page_->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    window_->view()->setPage(page_);
    // The engine may set its own dispositions while it starts; ours win.
    install_quit_signal_handlers();
  }

  // A fresh invoke key each run, the channel in the main world, the page
  // script in the main frame only.
  void install_bridge() {
    const QString invoke_key = new_invoke_key();
    bridge_ = new Bridge(invoke_key, [page = page_] { return is_app_origin(page->url()); }, page_);
    QObject::connect(page_, &QWebEnginePage::loadStarted, bridge_, &Bridge::new_document);
    auto* channel = new QWebChannel(page_);
    channel->registerObject(QStringLiteral("bridge"), bridge_);
    page_->setWebChannel(channel, QWebEngineScript::MainWorld);
    QWebEngineScript script;
    script.setName(QStringLiteral("brindle-bridge"));
    script.setSourceCode(page_script(invoke_key));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page_->scripts().insert(script);
  }

  // The program's commands through the dispatcher, the admitted plugin
  // commands and the updater's beside it.
  void install_command_routes() {
    file_dialogs_ = new FileDialogs(app_queue_);
    auto* folder_picker = new QtFolderPicker(*file_dialogs_, *new StartFolder());
    auto* event_sink = new QtEventSink(*bridge_);
    auto* taskbar = new QtTaskbar();
    // The save-file dialog and the folder for all outputs share where they
    // start: both ask where saved outputs go.
    auto* outputs_start = new StartFolder();
    auto* save_dialog = new QtSaveDialog(*file_dialogs_, *outputs_start);
    auto* output_folder_picker = new QtFolderPicker(*file_dialogs_, *outputs_start);
    auto* host = new Host{*event_sink, *folder_picker, *taskbar, save_dialog, output_folder_picker};
    native_ui_ = new QtNativeUi(window_, nullptr);
    std::vector<CommandEntry> commands = program_command_entries();
    for (auto& e : toolbox_command_entries(*toolbox_, *service_)) commands.push_back(std::move(e));
    for (auto& e : locale_command_entries(*native_ui_)) commands.push_back(std::move(e));
    for (auto& e : page_language_command_entries(page_settings_)) commands.push_back(std::move(e));
    const bool has_update_key = updater::MinisignPublicKey::from_setting(ctx_->updater.pubkey).ok();
    for (auto& e : services_command_entries(*service_, has_update_key)) commands.push_back(std::move(e));
    for (auto& e : telemetry::telemetry_command_entries(*telemetry_)) commands.push_back(std::move(e));
    dispatcher_ = new Dispatcher(*app_state_, *host, std::move(commands));
    auto* plugins = new PluginCommands(*ctx_, window_, bridge_, [this] { return start_copy({}); }, app_);
    plugins->set_updater([this, updater_commands = static_cast<UpdaterCommands*>(nullptr)](
                             const std::string& cmd, const Json& args, Respond respond) mutable {
      if (updater_commands == nullptr) updater_commands = make_updater_commands();
      return updater_commands->run(cmd, args, std::move(respond));
    });
    bridge_->set_routes(
        [dispatcher = dispatcher_](const std::string& name, Json args, Respond respond) {
          return dispatcher->dispatch(name, std::move(args), std::move(respond));
        },
        [plugins](const std::string& name, const Json& args, Respond respond) {
          return plugins->run(name, args, std::move(respond));
        });
  }

  // Built at the first updater command, waiting for the updater if its
  // thread is still at work.
  UpdaterCommands* make_updater_commands() {
    updater::Updater& u = *program_updater_.get();
    // After an update the running file is the previous version; the new one
    // lies at the program folder's path.
    const std::string updated_program = u.config().program_dir + "/" + u.config().program_relative_path;
    return new UpdaterCommands(
        u, bridge_->event_poster(), [app = app_queue_](std::function<void()> fn) { app->queue(std::move(fn)); },
        [this, updated_program]() -> Status {
          Status started = start_copy(updated_program);
          if (started) exit_plan_.updated = true;
          return started;
        },
        &request_exit);
  }

  // Starts `program` (default: the program at this process's path) for a
  // restart; this process then ends. The new copy waits until this process
  // releases the instance lock or ends, and must not hand over to it
  // meanwhile.
  Status start_copy(const std::string& program) {
    if (exit_plan_.restart) return ok_status();
    if (instance_server_) instance_server_->stop_listening();
    QStringList qargs = QCoreApplication::arguments();
    qargs.removeFirst();
    std::vector<std::string> args;
    for (const QString& a : qargs) args.push_back(a.toStdString());
    const std::string cwd = QDir::currentPath().toStdString();
    Status started = start_detached_copy(args, cwd, program);
    if (!started) {
      listen_for_second_starts();
      return started;
    }
    exit_plan_.restart = true;
    return ok_status();
  }

  void accept_second_starts() {
    if (!instance_lock_) return;
    instance_server_ = std::make_unique<InstanceServer>(
        std::move(*instance_lock_),
        [window = window_](const std::vector<std::string>&, const std::string&) { window->bring_to_front(); },
        nullptr);
    listen_for_second_starts();
  }

  void listen_for_second_starts() {
    if (!instance_server_) return;
    if (Status listening = instance_server_->listen(); !listening)
      std::fprintf(stderr, "brindle: cannot accept a second start: %s\n", listening.error().c_str());
  }

  // The page needs neither the icon theme nor the tray, and both cost the
  // main thread, which also serves the page its files: they come once the
  // first load has ended either way, or after a second at the latest.
  // Both wait on the window, so a quit that tears it down first ends them too.
  void finish_after_first_load() {
    QObject::connect(page_, &QWebEnginePage::loadFinished, window_, [this] { finish_start(); },
                     Qt::SingleShotConnection);
    QTimer::singleShot(std::chrono::seconds(1), window_, [this] { finish_start(); });
  }

  void finish_start() {
    if (tray_ != nullptr) return;
    use_installed_icon();
    set_up_tray();
  }

  // Window and tray carry the identifier that names the desktop entry and
  // the installed icon, so the desktop groups them; where that icon is not
  // installed, the built-in image stays.
  void use_installed_icon() {
    const QIcon icon =
        QIcon::fromTheme(QString::fromStdString(ctx_->identifier), QApplication::windowIcon());
    QApplication::setWindowIcon(icon);
  }

  // The tray and its handlers. It starts in the current locale, so a switch
  // made before it existed still reaches it.
  void set_up_tray() {
    auto show = [window = window_, telemetry = telemetry_] {
      window->bring_to_front();
      telemetry::send_visibility_change(*telemetry, window->isVisible());
    };
    tray_ = new Tray(QApplication::windowIcon(), show, &request_exit, app_);
    native_ui_->set_tray(tray_);
  }

  void show_main_window() {
    const WindowConfig& config = ctx_->main_window();
    page_->load(QUrl(QStringLiteral("app://main/") + QString::fromStdString(config.url)));
    if (config.visible) window_->show();
  }

  // Last step of setup: telemetry starts off the main thread; once its
  // handle is stored, the window's visibility is read on the main thread and
  // posted.
  void start_telemetry() {
    telemetry::start_telemetry(
        *telemetry_,
        telemetry::default_telemetry_config(ctx_->version, settings_.service.origin, settings_.service.ca_file),
        // On telemetry's start-up thread, which a quit does not wait for:
        // the window is looked at on the GUI thread only, if it still stands.
        [queue = app_queue_, window = QPointer<MainWindow>(window_)](TelemetryState& state) {
          queue->queue([window, &state] {
            if (window) telemetry::send_visibility_change(state, window->isVisible());
          });
        });
  }

  [[noreturn]] void exit_program(int code) {
    // Every file dialog a command waits on, open or on its way, answers as
    // the user's cancel would and closes: nobody can answer it any more, and
    // its command would otherwise hold the wait below to its bound. The
    // commands then end on their own cancelled path.
    if (file_dialogs_ != nullptr) file_dialogs_->close_all();
    // The quit (raised for good, so a rename or undo whose thread starts only
    // now stops as well) asks every run to stop at its next file, so that
    // within the wait it writes its own cancelled end instead of leaving a
    // batch that reads as interrupted. No call is taken from here on.
    // Commands still running after the wait go on past the teardown below:
    // what they answer or emit then is dropped.
    if (app_state_ != nullptr) app_state_->request_quit();
    if (dispatcher_ != nullptr && !dispatcher_->close_and_wait(kRunningCommandsWait))
      std::fprintf(stderr, "brindle: commands still running at the quit are cut off\n");
    if (!exit_plan_.updated) telemetry::run_exit_step(*telemetry_, installing_hold_is_set());
    // The engine writes the page's storage lazily. Closing the page, then its
    // profile, then the engine itself puts every pending write on disk before
    // the process ends, and before a restarted copy opens the same storage.
    // The bridge goes with the page, detaching its queue first.
    delete window_;
    // The tray icon's window must go while the application still stands.
    delete tray_;
    // The new copy, started already, waits until the lock is released here
    // (or this process ends), so none of the above is raced however long it
    // takes.
    if (exit_plan_.restart && instance_server_) instance_server_->release();
    app_queue_->detach();
    delete app_;
    std::fflush(nullptr);
    // No static destructor may race a detached worker.
    ::_exit(code);
  }

  int argc_;  // QApplication keeps a reference to it
  char** argv_;
  const RunSettings settings_;

  AppState* app_state_ = nullptr;
  TelemetryState* telemetry_ = nullptr;
  ToolboxState* toolbox_ = nullptr;
  const ServiceConfig* service_ = nullptr;
  const AppContext* ctx_ = nullptr;
  std::unique_ptr<InstanceLock> instance_lock_;
  std::unique_ptr<InstanceServer> instance_server_;
  std::shared_future<updater::Updater*> program_updater_;
  QApplication* app_ = nullptr;
  // How worker threads reach the GUI thread, until the application goes.
  std::shared_ptr<GuiQueue> app_queue_;
  Dispatcher* dispatcher_ = nullptr;
  FileDialogs* file_dialogs_ = nullptr;
  MainWindow* window_ = nullptr;
  AppPage* page_ = nullptr;
  Bridge* bridge_ = nullptr;
  QtNativeUi* native_ui_ = nullptr;
  HeldFolder page_settings_;  // webview/, not open when it cannot be used
  Tray* tray_ = nullptr;
  ExitPlan exit_plan_;
};

}  // namespace

void run(int argc, char** argv, const RunSettings& run_settings) {
  // Never destroyed: the process ends with _exit while its objects stand.
  (new ProgramRun(argc, argv, run_settings))->run();
}

}  // namespace brindle
