#include "shell/qt_host.h"

#include <sys/stat.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QVariantMap>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>

#include "toolbox/free_name.h"

namespace brindle {

namespace {

// The toolbox's own wording for an unanswered dialog.
constexpr const char* kToolboxDialogChannelClosed = "dialog channel closed";

using PickResult = Result<std::optional<std::string>>;

PickResult cancelled() { return std::optional<std::string>(); }

}  // namespace

// One asked dialog: shared by the asking worker's wait, the queued call, the
// dialog's handlers and (weakly) the registry. The first answer wins;
// destroyed unanswered, it reports the closed channel.
struct FileDialogs::Pending {
  explicit Pending(const char* closed) : closed_text(closed) {}
  ~Pending() { settle(err(ErrorCode::kChannelClosed, closed_text)); }

  void settle(PickResult r) {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return;
    done = true;
    promise.set_value(std::move(r));
  }
  bool settled() {
    std::lock_guard<std::mutex> lock(mu);
    return done;
  }

  std::mutex mu;
  std::promise<PickResult> promise;
  bool done = false;  // guarded by mu
  const char* const closed_text;
  QPointer<QFileDialog> dialog;  // GUI thread only; null until it opens
};

PickResult FileDialogs::ask(const std::string& title, const char* closed_text,
                            std::function<void(QFileDialog&)> configure) {
  auto pending = std::make_shared<Pending>(closed_text);
  std::future<PickResult> answer = pending->promise.get_future();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return cancelled();
    std::erase_if(pending_, [](const std::weak_ptr<Pending>& p) { return p.expired(); });
    pending_.push_back(pending);
  }
  const bool queued = gui_->queue([pending, title, configure = std::move(configure)]() mutable {
    // The quit may have answered it before its turn came.
    if (pending->settled()) return;
    auto* dialog = new QFileDialog(nullptr, QString::fromStdString(title));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    configure(*dialog);
    pending->dialog = dialog;
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, pending](int result) {
      const QStringList picked = dialog->selectedFiles();
      if (result != QDialog::Accepted || picked.isEmpty())
        pending->settle(cancelled());
      else
        pending->settle(std::optional<std::string>(picked.first().toStdString()));
    });
    // The dialog holds the last reference; deleting it unanswered closes
    // the channel.
    QObject::connect(dialog, &QObject::destroyed, [pending]() mutable { pending.reset(); });
    pending.reset();
    dialog->open();
    dialog->raise();
    dialog->activateWindow();
  });
  pending.reset();
  if (!queued) return err(ErrorCode::kChannelClosed, closed_text);
  return answer.get();
}

void FileDialogs::close_all() {
  std::vector<std::shared_ptr<Pending>> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (const auto& weak : pending_)
      if (auto p = weak.lock()) open.push_back(std::move(p));
    pending_.clear();
  }
  for (const auto& p : open) {
    p->settle(cancelled());
    // The event loop has ended, so the deletion the close asks for never
    // comes; hiding is what the user sees, and the process ends soon.
    if (p->dialog) p->dialog->reject();
  }
}

QString StartFolder::get() {
  QString last;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last = last_;
  }
  // A folder removed or renamed since would leave the dialog in whatever
  // folder Qt falls back to, which is the working folder.
  if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
  return QDir::homePath();
}

void StartFolder::remember(const QString& folder) {
  std::lock_guard<std::mutex> lock(mu_);
  last_ = folder;
}

PickResult QtFolderPicker::pick_folder(const std::string& title) {
  const QString start = start_.get();
  PickResult picked = dialogs_.ask(title, kDialogChannelClosed, [start](QFileDialog& dialog) {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setDirectory(start);
    dialog.setObjectName(QStringLiteral("brindle-folder-picker"));
  });
  if (picked && picked->has_value()) start_.remember(QString::fromStdString(**picked));
  return picked;
}

PickResult QtSaveDialog::save_file(const std::string& title, const std::string& default_name) {
  const QString start = start_.get();
  const std::string folder = start.toStdString();
  // A link or anything else under the name counts as taken: the writer
  // would refuse it all the same.
  const QString offered = QString::fromStdString(free_output_name(default_name, [&folder](const std::string& name) {
    struct stat st;
    return ::lstat((folder + "/" + name).c_str(), &st) == 0 || errno != ENOENT;
  }));
  PickResult picked =
      dialogs_.ask(title, kToolboxDialogChannelClosed, [start, offered](QFileDialog& dialog) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // The writer never replaces a file, so the dialog must not offer to.
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
        dialog.setDirectory(start);
        dialog.selectFile(offered);
        dialog.setObjectName(QStringLiteral("brindle-save-dialog"));
      });
  if (picked && picked->has_value()) start_.remember(QFileInfo(QString::fromStdString(**picked)).absolutePath());
  return picked;
}

QStringList choose_page_files(QWidget* parent, StartFolder& start, PageFileMode mode) {
  QFileDialog dialog(parent);
  switch (mode) {
    case PageFileMode::kOpenOne:
      dialog.setFileMode(QFileDialog::ExistingFile);
      break;
    case PageFileMode::kOpenMany:
      dialog.setFileMode(QFileDialog::ExistingFiles);
      break;
    case PageFileMode::kFolder:
      dialog.setFileMode(QFileDialog::Directory);
      dialog.setOption(QFileDialog::ShowDirsOnly);
      break;
    case PageFileMode::kSave:
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      dialog.setFileMode(QFileDialog::AnyFile);
      break;
  }
  dialog.setDirectory(start.get());
  dialog.setObjectName(QStringLiteral("brindle-page-files"));
  if (dialog.exec() != QDialog::Accepted) return {};
  const QStringList picked = dialog.selectedFiles();
  if (!picked.isEmpty())
    start.remember(mode == PageFileMode::kFolder ? picked.first() : QFileInfo(picked.first()).absolutePath());
  return picked;
}

void QtEventSink::emit(const std::string& name, const Json& payload) { post_(name, payload); }

Status QtTaskbar::set_progress(TaskbarProgressState state, uint32_t value) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return ok_status();
  QVariantMap props;
  switch (state) {
    case TaskbarProgressState::kNone:
      props.insert(QStringLiteral("progress-visible"), false);
      break;
    case TaskbarProgressState::kIndeterminate:
      // The launcher entry has no indeterminate form: show an empty bar.
      props.insert(QStringLiteral("progress-visible"), true);
      props.insert(QStringLiteral("progress"), 0.0);
      break;
    case TaskbarProgressState::kNormal:
      props.insert(QStringLiteral("progress-visible"), true);
      props.insert(QStringLiteral("progress"), static_cast<double>(value > 100 ? 100 : value) / 100.0);
      break;
  }
  QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/com/brindle/trellis"),
                                                   QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                   QStringLiteral("Update"));
  signal << QStringLiteral("application://com.brindle.trellis.desktop") << props;
  bus.send(signal);
  return ok_status();
}

}  // namespace brindle
