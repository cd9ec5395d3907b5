#pragma once
// Window "main": the web view showing the program's own pages, on a
// profile of its own. Closing only hides it (the tray brings it back);
// visibility and focus changes are reported to telemetry.
#include <QMainWindow>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>

namespace brindle {

struct WindowConfig;
namespace telemetry {
struct TelemetryState;
}

class StartFolder;

// Keeps the web view on the program's own origin and opens no nested event
// loops (no JavaScript modal dialogs, no new windows) but one: the dialog of
// a file input, which the engine asks for synchronously and which no bridge
// call waits on.
class AppPage : public QWebEnginePage {
  Q_OBJECT
 public:
  // `file_input_start` outlives the page.
  AppPage(QWebEngineProfile* profile, QObject* parent, StartFolder& file_input_start)
      : QWebEnginePage(profile, parent), file_input_start_(file_input_start) {}

 protected:
  QStringList chooseFiles(FileSelectionMode mode, const QStringList& old_files,
                          const QStringList& accepted_mime_types) override;
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptAlert(const QUrl& origin, const QString& msg) override;
  bool javaScriptConfirm(const QUrl& origin, const QString& msg) override;
  bool javaScriptPrompt(const QUrl& origin, const QString& msg, const QString& def, QString* result) override;

 private:
  StartFolder& file_input_start_;
};

// A web view that, unless told otherwise, takes no dropped files.
class AppView : public QWebEngineView {
  Q_OBJECT
 public:
  AppView(QWidget* parent, bool accept_drops);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void childEvent(QChildEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  bool accept_drops_;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // `close_quits` is asked on every close request: true where no tray exists
  // to bring the window back, so closing must end the program instead.
  MainWindow(const WindowConfig& config, telemetry::TelemetryState& telemetry, std::function<bool()> close_quits,
             std::function<void()> quit);

  AppView* view() const { return view_; }

  // Shows, restores and focuses the window; each step is attempted.
  void bring_to_front();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void changeEvent(QEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void report_visibility();
  // Sizes and centres the window on its screen's available area, frame
  // included: the configured size where that fits, else the area less the
  // frame, never below the minimum. Once the window manager has framed the
  // window, this runs one last time with the real frame.
  void fit_to_screen();
  void fit_once_framed();

  QSize wanted_size_;
  bool framed_fit_pending_ = true;

  AppView* view_;
  telemetry::TelemetryState& telemetry_;
  std::function<bool()> close_quits_;
  std::function<void()> quit_;
};

}  // namespace brindle
