/*
 * Builds the top-level window around a web view, holds the page to the program's origin and fits
 * the window to its screen. The constructor may make a first fit without a frame; later move and
 * resize events pass through fit_once_framed() until a frame shows and the last fit has run. A
 * close request becomes a hide, followed by a quit where the owner's callback asks for one. Window
 * state, activation, resize and close events feed telemetry.
 */
#include "shell/main_window.h"

#include <QChildEvent>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

#include "shell/app_scheme.h"
#include "shell/config/app_context.h"
#include "shell/qt_host.h"
#include "telemetry/handle.h"

namespace brindle {

using telemetry::send_foreground_change;
using telemetry::send_visibility_change;
using telemetry::TelemetryState;

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (is_app_origin(url)) return true;
  // Frames of a page may hold its own blobs or an empty document; the page
  // itself never leaves the origin.
  if (!is_main_frame) {
    // The two about: addresses are compared whole, so a frame asking for "about:blank#x" is
    // refused, as is one asking for a foreign https page.
    const QString scheme = url.scheme();
    return scheme == QLatin1String("blob") || url.toString() == QLatin1String("about:blank") ||
           url.toString() == QLatin1String("about:srcdoc");
  }
  return false;
}

// A null page makes the engine drop the request, so a script's window.open() gets no window.
QWebEnginePage* AppPage::createWindow(WebWindowType) { return nullptr; }

QStringList AppPage::chooseFiles(FileSelectionMode mode, const QStringList&, const QStringList&) {
  // The starting value also serves any mode not tested below, which is then treated as picking a
  // single file.
  PageFileMode kind = PageFileMode::kOpenOne;
  if (mode == FileSelectOpenMultiple) kind = PageFileMode::kOpenMany;
  if (mode == FileSelectUploadFolder) kind = PageFileMode::kFolder;
  if (mode == FileSelectSave) kind = PageFileMode::kSave;
  return choose_page_files(QWebEngineView::forPage(this), file_input_start_, kind);
}
void AppPage::javaScriptAlert(const QUrl&, const QString&) {}
// Answers at once as if the user had cancelled, so the script goes on without a dialog.
bool AppPage::javaScriptConfirm(const QUrl&, const QString&) { return false; }
bool AppPage::javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) { return false; }

AppView::AppView(QWidget* parent, bool accept_drops) : QWebEngineView(parent), accept_drops_(accept_drops) {
  setAcceptDrops(accept_drops);
}

void AppView::childEvent(QChildEvent* event) {
  // The engine renders into a child widget created later; it must refuse
  // drops as well.
  if (!accept_drops_ && event->added() && event->child()->isWidgetType()) {
    // The filter routes the child's drag events through eventFilter(), which refuses them even if
    // the child turns its own accept flag on again.
    event->child()->installEventFilter(this);
    static_cast<QWidget*>(event->child())->setAcceptDrops(false);
  }
  QWebEngineView::childEvent(event);
}

bool AppView::eventFilter(QObject* watched, QEvent* event) {
  if (accept_drops_) return QWebEngineView::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      // Ignoring the event refuses the drag; returning true keeps it from reaching the child.
      event->ignore();
      return true;
    default:
      return QWebEngineView::eventFilter(watched, event);
  }
}

void AppView::dragEnterEvent(QDragEnterEvent* e) {
  if (accept_drops_) return QWebEngineView::dragEnterEvent(e);
  e->ignore();
}
void AppView::dragMoveEvent(QDragMoveEvent* e) {
  if (accept_drops_) return QWebEngineView::dragMoveEvent(e);
  e->ignore();
}
void AppView::dropEvent(QDropEvent* e) {
  if (accept_drops_) return QWebEngineView::dropEvent(e);
  e->ignore();
}

MainWindow::MainWindow(const WindowConfig& config, TelemetryState& telemetry, std::function<bool()> close_quits,
                       std::function<void()> quit)
    : view_(new AppView(this, config.drag_drop_enabled)), telemetry_(telemetry), close_quits_(std::move(close_quits)), quit_(std::move(quit)) {
  setObjectName(QString::fromStdString(config.label));
  setWindowTitle(QString::fromStdString(config.title));
  setCentralWidget(view_);
  setAcceptDrops(config.drag_drop_enabled);
  // Kept apart from the current size, so the second fit starts from the configured size and not
  // from the result of the first.
  wanted_size_ = QSize(static_cast<int>(config.width), static_cast<int>(config.height));
  if (config.min_width > 0 || config.min_height > 0)
    setMinimumSize(static_cast<int>(config.min_width), static_cast<int>(config.min_height));
  resize(wanted_size_);
  // Before it is shown the window has no frame yet: fit it as if frameless,
  // then once more when the frame is known.
  if (config.center) fit_to_screen();
  else framed_fit_pending_ = false;
}

void MainWindow::fit_to_screen() {
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QSize frame = frameGeometry().size() - geometry().size();
  const QSize room = area.size() - frame;
  // The minimum is applied last and so wins. With an area of 1280x720 and a frame of 2x32 the room
  // is 1278x688; a wanted 1400x900 with a minimum of 800x700 ends as 1278x700.
  const QSize size = wanted_size_.boundedTo(room).expandedTo(minimumSize());
  resize(size);
  // A window larger than the area (the minimum on a small screen) keeps its
  // top left corner, and so its title bar, on the screen.
  const QSize outer = size + frame;
  move(area.x() + std::max(0, (area.width() - outer.width()) / 2),
       area.y() + std::max(0, (area.height() - outer.height()) / 2));
}

void MainWindow::fit_once_framed() {
  if (!framed_fit_pending_ || !isVisible()) return;
  if (frameGeometry().size() == geometry().size()) return;  // not framed yet
  // Cleared before the fit, because the resize and move made there come back into this method
  // through their events.
  framed_fit_pending_ = false;
  fit_to_screen();
}

void MainWindow::bring_to_front() {
  show();
  // show() leaves a minimized window minimized. Only that bit is removed, so a maximized window
  // comes back maximized.
  if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // Ignoring the event stops Qt from closing the window itself, so bring_to_front() can show it
  // again. If either callback is empty, the request ends with hiding.
  e->ignore();
  hide();
  send_visibility_change(telemetry_, false);
  if (close_quits_ && close_quits_() && quit_) quit_();
}

void MainWindow::changeEvent(QEvent* e) {
  if (e->type() == QEvent::WindowStateChange) report_visibility();
  if (e->type() == QEvent::ActivationChange) send_foreground_change(telemetry_, isActiveWindow());
  QMainWindow::changeEvent(e);
}

void MainWindow::moveEvent(QMoveEvent* e) {
  QMainWindow::moveEvent(e);
  fit_once_framed();
}

void MainWindow::resizeEvent(QResizeEvent* e) {
  report_visibility();
  QMainWindow::resizeEvent(e);
  fit_once_framed();
}

void MainWindow::report_visibility() {
  // Qt still calls a minimized window visible, hence the separate test.
  send_visibility_change(telemetry_, !isMinimized() && isVisible());
}

}  // namespace brindle
