// Tells the desktop that something the user waited for has happened, through the notification
// service (org.freedesktop.Notifications) on the session bus, and hears when the notification is
// clicked. Without a service nothing happens and nothing complains.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace qarv::ui {

class TDesktopNotifier : public QObject {
  Q_OBJECT
public:
  // `bus`: the session bus of the desktop (tests give one of their own).
  explicit TDesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  // Sends one notification with the program's icon and name; it replaces the one sent before.
  // Returns at once: the service answers later, or never.
  void Notify(const QString& summary, const QString& body);
  // The service's number of the last notification, 0 until it has answered.
  uint LastId() const { return last_id_; }

signals:
  // The user clicked the last notification (its default action).
  void Activated();
  // The service answered the last Notify (with its number in LastId).
  void Delivered();

private slots:
  void ActionInvoked(uint id, const QString& action);

private:
  QDBusConnection bus_;
  uint last_id_ = 0;
};

}  // namespace qarv::ui
