#include "shell/tray.h"

#include "shell/shell_texts.h"

namespace brindle {

namespace {
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

Tray::Tray(const QIcon& icon, std::function<void()> on_show, std::function<void()> on_quit, QObject* parent)
    : QObject(parent),
      menu_(std::make_unique<QMenu>()),
      icon_(new QSystemTrayIcon(icon, this)),
      on_show_(std::move(on_show)),
      on_quit_(std::move(on_quit)) {
  show_ = menu_->addAction(qs(kTrayShowText));
  show_->setData(qs(kTrayShowId));
  menu_->addSeparator();
  quit_ = menu_->addAction(qs(kTrayQuitText));
  quit_->setData(qs(kTrayQuitId));
  menu_->setObjectName(qs(kTrayId) + QStringLiteral("-menu"));
  connect(menu_.get(), &QMenu::triggered, this, &Tray::on_menu);

  icon_->setObjectName(qs(kTrayId));
  icon_->setToolTip(qs(kTrayTooltip));
  icon_->setContextMenu(menu_.get());
  connect(icon_, &QSystemTrayIcon::activated, this, &Tray::on_activated);
  icon_->show();
}

void Tray::set_texts(const QString& show, const QString& quit, const QString& tooltip) {
  show_->setText(show);
  quit_->setText(quit);
  icon_->setToolTip(tooltip);
}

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
