#pragma once
// The notification-area icon "main-tray" and its two-entry menu. The menu
// opens on a right click only; a left click brings the main window back.
#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

namespace brindle {

class Tray : public QObject {
  Q_OBJECT
 public:
  // Starts with the current locale's texts.
  Tray(const QIcon& icon, std::function<void()> on_show, std::function<void()> on_quit, QObject* parent);

  // A new menu "show", separator, "quit" with these texts takes the old one's
  // place; the ids stay, so the handlers act as before.
  void replace_menu(const QString& show, const QString& quit);
  void set_tooltip(const QString& tooltip);

  QSystemTrayIcon* icon() { return icon_; }

 private:
  void on_menu(QAction* action);
  void on_activated(QSystemTrayIcon::ActivationReason reason);

  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* icon_;
  std::function<void()> on_show_;
  std::function<void()> on_quit_;
};

}  // namespace brindle
