#include "ui/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace qarv::ui {

namespace {
const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";
const char* const kInterface = "org.freedesktop.Notifications";
// The installed desktop entry (without ".desktop") and icon: the desktop shows the notification
// as the program's own.
const char* const kDesktopEntry = "qarv-video-encode";
const char* const kIcon = "qarv-video-encode";
}  // namespace

TDesktopNotifier::TDesktopNotifier(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  if (bus_.isConnected())
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(ActionInvoked(uint, QString)));
}

void TDesktopNotifier::Notify(const QString& summary, const QString& body) {
  if (!bus_.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  QVariantMap hints;
  hints.insert("desktop-entry", QString::fromLatin1(kDesktopEntry));
  call << tr("Orvan Q3 视频转换") << last_id_ << QString::fromLatin1(kIcon) << summary << body
       // Clicking brings the window forward (it opens no video: a failure has none to open).
       << QStringList{QStringLiteral("default"), tr("显示窗口")} << hints << -1;
  // A service that is missing answers with an error, one that hangs not at all: neither holds up
  // the window, and neither is the user's concern.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<uint> reply = *w;
    w->deleteLater();
    if (reply.isError()) return;
    last_id_ = reply.value();
    emit Delivered();
  });
}

void TDesktopNotifier::ActionInvoked(uint id, const QString& action) {
  if (id == last_id_ && last_id_ != 0 && action == QLatin1String("default")) emit Activated();
}

}  // namespace qarv::ui
