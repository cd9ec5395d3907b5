#pragma once
// The "app" URL scheme: the program's own origin app://main, served from the
// compiled-in UI table only, never from disk.
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>
#include <string>
#include <string_view>

namespace brindle {

struct AppContext;

inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppHost = "main";

// Registers the scheme as secure, local and CORS-enabled. Must run before the
// QApplication exists.
void register_app_scheme();

// True for URLs of the program's own origin (scheme "app", host "main").
bool is_app_origin(const QUrl& url);

// Builds the served body of an HTML page: the policy tag goes right after
// "<head>" so that it precedes every script of the page.
std::string insert_csp_meta(std::string html, std::string_view meta_tag);

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AppSchemeHandler(const AppContext& ctx, QObject* parent);
  // GET only, host "main", "/" meaning "/index.html"; anything not in the
  // table, or a damaged stored stream, fails as not found.
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AppContext& ctx_;
};

}  // namespace brindle
