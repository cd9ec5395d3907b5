// The floor for the start-up benchmark: the least a Qt WebEngine program does
// to show a page of its own scheme. One window, one empty page from app://main.
#include <QApplication>
#include <QBuffer>
#include <QWebEngineProfile>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace {

class EmptyPage : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto* body = new QBuffer(job);
    body->setData("<!doctype html><html><head><title>floor</title></head><body></body></html>");
    body->open(QIODevice::ReadOnly);
    job->reply("text/html;charset=utf-8", body);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QWebEngineUrlScheme scheme("app");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWebEngineView view;
  auto* profile = new QWebEngineProfile(&view);
  profile->installUrlSchemeHandler("app", new EmptyPage(profile));
  auto* page = new QWebEnginePage(profile, &view);
  view.setPage(page);
  view.resize(1280, 860);
  page->load(QUrl(QStringLiteral("app://main/index.html")));
  view.show();
  return app.exec();
}
