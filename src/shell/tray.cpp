#include "shell/tray.h"

#include "shell/shell_texts.h"
#include "update_support/locale.h"

namespace brindle {

namespace {
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

Tray::Tray(const QIcon& icon, std::function<void()> on_show, std::function<void()> on_quit, QObject* parent)
    : QObject(parent), icon_(new QSystemTrayIcon(icon, this)), on_show_(std::move(on_show)), on_quit_(std::move(on_quit)) {
  const NativeTexts& texts = native_texts_for(current_locale());
  replace_menu(qs(texts.tray_show), qs(texts.tray_quit));
  icon_->setObjectName(qs(kTrayId));
  icon_->setToolTip(qs(texts.tray_tooltip));
  connect(icon_, &QSystemTrayIcon::activated, this, &Tray::on_activated);
  icon_->show();
}

void Tray::replace_menu(const QString& show, const QString& quit) {
  auto menu = std::make_unique<QMenu>();
  menu->setObjectName(qs(kTrayId) + QStringLiteral("-menu"));
  menu->addAction(show)->setData(qs(kTrayShowId));
  menu->addSeparator();
  menu->addAction(quit)->setData(qs(kTrayQuitId));
  connect(menu.get(), &QMenu::triggered, this, &Tray::on_menu);
  icon_->setContextMenu(menu.get());
  // The old menu may be open or be delivering its triggered signal right now;
  // it goes once control is back in the event loop.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(menu);
}

void Tray::set_tooltip(const QString& tooltip) { icon_->setToolTip(tooltip); }

void Tray::on_menu(QAction* action) {
  const QString id = action->data().toString();
  if (id == qs(kTrayShowId)) {
    if (on_show_) on_show_();
  } else if (id == qs(kTrayQuitId)) {
    if (on_quit_) on_quit_();
  }
}

void Tray::on_activated(QSystemTrayIcon::ActivationReason reason) {
  // Only the left button acts; the context menu is Qt's own on a right click.
  if (reason == QSystemTrayIcon::Trigger && on_show_) on_show_();
}

}  // namespace brindle
