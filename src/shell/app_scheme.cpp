/*
 * Serves the program's built-in files to the web engine under its own URL scheme. The scheme has
 * to be registered before the application object is created; after that, requestStarted answers
 * each request, refusing other methods than GET and other origins. Pages get a content security
 * policy inserted into their head on the way out, while other files go out unchanged.
 */
#include "shell/app_scheme.h"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "shell/config/app_context.h"
#include "shell/config/builtin_files.h"

namespace brindle {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

// QUrl gives port -1 when the URL names none, so even an explicit port makes it a different
// origin.
bool is_app_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost) &&
         url.port() == -1 && url.userInfo().isEmpty();
}

std::string insert_csp_meta(std::string html, std::string_view meta_tag) {
  size_t at = html.find("<head>");
  if (at != std::string::npos) {
    // 6 is the length of "<head>", so the tag lands directly behind it.
    html.insert(at + 6, meta_tag);
    return html;
  }
  // A head with attributes: after its closing '>'. Without any head, a meta
  // element at the very start still lands in the implied head, before every
  // script.
  at = html.find("<head ");
  // The space in the search text keeps "<header>" from being taken for the head.
  if (at != std::string::npos) {
    size_t close = html.find('>', at);
    if (close != std::string::npos) {
      html.insert(close + 1, meta_tag);
      return html;
    }
  }
  html.insert(0, meta_tag);
  return html;
}

AppSchemeHandler::AppSchemeHandler(const AppContext& ctx, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), ctx_(ctx) {}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QUrl url = job->requestUrl();
  if (!is_app_origin(url)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // Lookup uses the decoded path: "/a%20b.html" asks for "/a b.html". The index substitution comes
  // first so that the MIME type and policy below follow the file really served.
  std::string path = url.path(QUrl::FullyDecoded).toStdString();
  if (path.empty() || path == "/") path = "/index.html";

  std::optional<std::string> body = get_builtin_file(ctx_.assets, path);
  if (!body) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const std::string_view mime = mime_type_for_path(path);
  if (is_builtin_page(ctx_.assets, path)) *body = insert_csp_meta(std::move(*body), csp_meta_tag(ctx_, path));

  // The engine reads the buffer after this method has returned; as a child of the job it lives as
  // long as the job does. The QByteArray copies the bytes, so body may go out of scope.
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(body->data(), static_cast<qsizetype>(body->size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray(mime.data(), static_cast<qsizetype>(mime.size())), buffer);
}

}  // namespace brindle
