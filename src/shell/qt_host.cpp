#include "shell/qt_host.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QVariantMap>
#include <functional>
#include <future>
#include <memory>

namespace brindle {

namespace {

// The toolbox's own wording for an unanswered dialog.
constexpr const char* kToolboxDialogChannelClosed = "dialog channel closed";

using PickResult = Result<std::optional<std::string>>;

// Settles the worker's wait exactly once. Destroyed unanswered (the dialog or
// the queued call went away), it reports the closed channel.
class PickAnswer {
 public:
  explicit PickAnswer(std::promise<PickResult> p, const char* closed_text = kDialogChannelClosed)
      : promise_(std::move(p)), closed_text_(closed_text) {}
  ~PickAnswer() {
    if (!done_) promise_.set_value(err(ErrorCode::kChannelClosed, closed_text_));
  }
  void set(PickResult r) {
    if (done_) return;
    done_ = true;
    promise_.set_value(std::move(r));
  }

 private:
  std::promise<PickResult> promise_;
  const char* closed_text_;
  bool done_ = false;
};

}  // namespace

namespace {

// Opens a file dialog on the GUI thread, with no owner window and without
// blocking that thread, and blocks the calling worker until the dialog is
// answered: the chosen path, nullopt when cancelled, or `closed_text` when
// the dialog or the queued call went away unanswered. `configure` sets the
// dialog's kind; it runs on the GUI thread.
PickResult ask_file_dialog(GuiQueue& gui, const std::string& title, const char* closed_text,
                           std::function<void(QFileDialog&)> configure) {
  std::promise<PickResult> promise;
  std::future<PickResult> answer = promise.get_future();
  auto settle = std::make_shared<PickAnswer>(std::move(promise), closed_text);
  const bool queued = gui.queue(
      [settle, title, configure = std::move(configure)]() mutable {
        auto* dialog = new QFileDialog(nullptr, QString::fromStdString(title));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        configure(*dialog);
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, settle](int result) {
          const QStringList picked = dialog->selectedFiles();
          if (result != QDialog::Accepted || picked.isEmpty())
            settle->set(std::optional<std::string>());
          else
            settle->set(std::optional<std::string>(picked.first().toStdString()));
        });
        // The dialog holds the last reference; deleting it unanswered closes
        // the channel.
        QObject::connect(dialog, &QObject::destroyed, [settle]() mutable { settle.reset(); });
        settle.reset();
        dialog->open();
        dialog->raise();
        dialog->activateWindow();
      });
  settle.reset();
  if (!queued) return err(ErrorCode::kChannelClosed, closed_text);
  return answer.get();
}

}  // namespace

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
  PickResult picked = ask_file_dialog(*gui_, title, kDialogChannelClosed, [start](QFileDialog& dialog) {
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
  PickResult picked =
      ask_file_dialog(*gui_, title, kToolboxDialogChannelClosed, [start, default_name](QFileDialog& dialog) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // The writer never replaces a file, so the dialog must not offer to.
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
        dialog.setDirectory(start);
        dialog.selectFile(QString::fromStdString(default_name));
        dialog.setObjectName(QStringLiteral("brindle-save-dialog"));
      });
  if (picked && picked->has_value()) start_.remember(QFileInfo(QString::fromStdString(**picked)).absolutePath());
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
