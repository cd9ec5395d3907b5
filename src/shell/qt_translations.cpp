#include "shell/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

#include "update_support/locale.h"

namespace brindle {

namespace {

// The translator of the last call; owned by the application object.
QPointer<QTranslator> g_installed;

}  // namespace

bool apply_qt_translations(const std::string& locale) {
  const std::string code = locale.empty() ? std::string(kLocaleTexts[0].code) : locale;
  auto* next = new QTranslator(QCoreApplication::instance());
  // By the locale rather than the bare code: pt finds qtbase_pt_BR, the only
  // Portuguese file there is.
  const bool found = next->load(QLocale(QString::fromStdString(code)), QStringLiteral("qtbase"), QStringLiteral("_"),
                                QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  if (g_installed) {
    QCoreApplication::removeTranslator(g_installed);
    delete g_installed;
  }
  if (!found) {
    delete next;
    return false;
  }
  QCoreApplication::installTranslator(next);
  g_installed = next;
  return true;
}

}  // namespace brindle
