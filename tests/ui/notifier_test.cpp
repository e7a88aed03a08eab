// The desktop notification of a conversion's end, against python3-dbusmock's notification service
// on a bus of the test's own.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>

#include "tests/fixtures/private_bus.h"
#include "ui/desktop_notifier.h"

namespace qarv::ui {
namespace {

using fixtures::TMockService;
using fixtures::TPrivateBus;

// The service says that notification `id` was clicked (`action`).
void Click(QDBusConnection& bus, uint id, const QString& action) {
  // The call goes to the mock's own control interface, so the service itself sends the signal and
  // the notifier hears it from the daemon, not from this test.
  QDBusMessage emit_signal = QDBusMessage::createMethodCall(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", "EmitSignal");
  // EmitSignal takes interface, signal name, D-Bus signature and arguments. The signature "us"
  // means an unsigned 32-bit id followed by a string, so the id has to stay a uint inside the
  // variant.
  emit_signal << QStringLiteral("org.freedesktop.Notifications") << QStringLiteral("ActionInvoked")
              << QStringLiteral("us") << QVariantList{QVariant::fromValue(id), action};
  const QDBusMessage reply = bus.call(emit_signal);
  // A failed ASSERT here returns from Click only; the calling test carries on.
  ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
}

TEST(DesktopNotifier, NotifiesWithTheProgramsNameAndHearsOnlyItsOwnClick) {
  if (std::string why = TPrivateBus::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  TPrivateBus bus;
  ASSERT_TRUE(bus.Running()) << bus.Error();
  TMockService daemon(bus, "org.freedesktop.Notifications", "notification_daemon", "{}",
                      TMockService::TBusKind::Session);
  ASSERT_TRUE(daemon.Running()) << daemon.Error();
  QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.Address()), "notify-test");
  ASSERT_TRUE(connection.isConnected());
  {
    TDesktopNotifier notifier(connection);
    QSignalSpy delivered(&notifier, &TDesktopNotifier::Delivered);
    QSignalSpy activated(&notifier, &TDesktopNotifier::Activated);
    notifier.Notify(QStringLiteral("转换完成"), QStringLiteral("holiday.mp4"));
    ASSERT_TRUE(delivered.wait(10000));
    EXPECT_EQ(notifier.LastId(), 1u);
    const std::string log = daemon.CallLog();
    for (const char* part : {"Notify", "Orvan Q3 视频转换", "转换完成", "holiday.mp4", "qarv-video-encode", "desktop-entry",
                             "default", "显示窗口"})
      EXPECT_NE(log.find(part), std::string::npos) << part << " in\n" << log;
    // Its one action shows the window: it promises no video, which a failure would not have.
    EXPECT_EQ(log.find("打开"), std::string::npos) << log;
    // A second one replaces the first rather than piling up.
    notifier.Notify(QStringLiteral("转换失败"), QStringLiteral("播放器空间不足"));
    ASSERT_TRUE(delivered.wait(10000));
    EXPECT_EQ(notifier.LastId(), 1u);

    Click(connection, 7, QStringLiteral("default"));  // somebody else's notification
    Click(connection, 1, QStringLiteral("dismiss"));  // not the default action
    QTest::qWait(300);
    EXPECT_EQ(activated.count(), 0);
    Click(connection, 1, QStringLiteral("default"));
    ASSERT_TRUE(activated.wait(5000));
    EXPECT_EQ(activated.count(), 1);
  }
  QDBusConnection::disconnectFromBus("notify-test");
}

// No notification service (or no bus at all): nothing happens, and nothing waits.
TEST(DesktopNotifier, WithoutAServiceNothingHappens) {
  if (std::string why = TPrivateBus::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  TPrivateBus bus;
  ASSERT_TRUE(bus.Running()) << bus.Error();
  QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.Address()), "empty-bus");
  // A QDBusConnection made from a name nobody registered is simply not connected, so the rounds
  // cover a live bus without the service, then no bus.
  for (QDBusConnection c : {connection, QDBusConnection(QStringLiteral("never-connected"))}) {
    TDesktopNotifier notifier(c);
    QSignalSpy delivered(&notifier, &TDesktopNotifier::Delivered);
    notifier.Notify(QStringLiteral("转换完成"), QStringLiteral("holiday.mp4"));
    // The wait runs its full 500 ms when nothing is delivered, and the id is still 0 afterwards.
    EXPECT_FALSE(delivered.wait(500));
    EXPECT_EQ(notifier.LastId(), 0u);
  }
  QDBusConnection::disconnectFromBus("empty-bus");
}

}  // namespace
}  // namespace qarv::ui
