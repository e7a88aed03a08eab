// Ejecting through udisks2, against python3-dbusmock's stand-in udisks2 on a private bus: the
// calls made, in order, and what each answer of the daemon means.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/eject.h"
#include "tests/fixtures/private_bus.h"
#include "tests/fixtures/temp_folder.h"

using namespace qarv;
using namespace qarv::fixtures;

namespace {

const char* const kMountPoint = "/media/user/Orvan Q3";
// D-Bus clients look in this variable for the system bus, so setting it turns EjectPlayer towards
// the private bus instead of the machine's own.
const char* const kSystemBus = "DBUS_SYSTEM_BUS_ADDRESS";

// Adds the quotes of a JSON string but escapes nothing, so the text must hold no quote or
// backslash.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Gives results a readable form in failed expectations; "?" is reached only by a value outside the
// listed ones.
const char* Name(TEjectResult r) {
  switch (r) {
    case TEjectResult::Ejected: return "Ejected";
    case TEjectResult::Busy: return "Busy";
    case TEjectResult::NotAllowed: return "NotAllowed";
    case TEjectResult::NoService: return "NoService";
    case TEjectResult::NotADrive: return "NotADrive";
    case TEjectResult::Failed: return "Failed";
  }
  return "?";
}

}  // namespace

TEST(Eject, UnmountsThenPowersOffAndTellsEachRefusalApart) {
  if (std::string why = TPrivateBus::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  using TCalls = std::vector<std::string>;
  // The three lists are the stages an ejection can reach, each one call longer than the last; a
  // refused unmount must end at kUnmounted, without a PowerOff.
  const TCalls kListed = {"GetManagedObjects"};
  const TCalls kUnmounted = {"GetManagedObjects", "Unmount"};
  const TCalls kBoth = {"GetManagedObjects", "Unmount", "PowerOff"};
  const struct {
    const char* what;
    std::string asked;  // the mount point given to EjectPlayer
    bool can_power_off;
    const char* unmount_error;
    const char* poweroff_error;
    // Kept apart from powered_off because a successful unmount already counts as Ejected: with
    // power-off unsupported or failing, the row expects Ejected, false and a message saying why.
    TEjectResult result;
    bool powered_off;
    TCalls calls;
    const char* in_message;  // a piece the message must hold; "" when it must be empty
  } cases[] = {
      {"ejected and powered off", kMountPoint, true, "", "", TEjectResult::Ejected, true, kBoth, ""},
      {"the same with a trailing slash", std::string(kMountPoint) + "/", true, "", "", TEjectResult::Ejected, true,
       kBoth, ""},
      {"a drive that cannot be powered off", kMountPoint, false, "", "", TEjectResult::Ejected, false, kUnmounted,
       "cannot be powered off"},
      {"busy", kMountPoint, true, "org.freedesktop.UDisks2.Error.DeviceBusy", "", TEjectResult::Busy, false,
       kUnmounted, "refused by the stand-in"},
      {"not authorised", kMountPoint, true, "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", "",
       TEjectResult::NotAllowed, false, kUnmounted, "refused by the stand-in"},
      {"refused by the bus's policy", kMountPoint, true, "org.freedesktop.DBus.Error.AccessDenied", "",
       TEjectResult::NotAllowed, false, kUnmounted, "refused by the stand-in"},
      {"another failure of the unmount", kMountPoint, true, "org.freedesktop.UDisks2.Error.Failed", "",
       TEjectResult::Failed, false, kUnmounted, "org.freedesktop.UDisks2.Error.Failed"},
      {"power-off fails after the unmount", kMountPoint, true, "", "org.freedesktop.UDisks2.Error.Failed",
       TEjectResult::Ejected, false, kBoth, "org.freedesktop.UDisks2.Error.Failed"},
      {"a folder udisks2 has no drive for", "/media/user", true, "", "", TEjectResult::NotADrive, false, kListed,
       "/media/user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TPrivateBus bus;
    ASSERT_TRUE(bus.Running()) << bus.Error();
    const std::string parameters = "{\"mount_point\": " + Quoted(kMountPoint) +
                                   ", \"can_power_off\": " + (c.can_power_off ? "true" : "false") +
                                   ", \"unmount_error\": " + Quoted(c.unmount_error) +
                                   ", \"poweroff_error\": " + Quoted(c.poweroff_error) + "}";
    TMockService udisks(bus, "org.freedesktop.UDisks2", Udisks2Template(), parameters);
    ASSERT_TRUE(udisks.Running()) << udisks.Error();
    // Must be in place before EjectPlayer runs. Being declared last, it is destroyed first, while
    // the bus it names still exists.
    TScopedEnv system_bus(kSystemBus, bus.Address());

    const TEjectOutcome out = EjectPlayer(c.asked);
    // One side is made a std::string so that the texts are compared, not two char pointers.
    EXPECT_EQ(Name(out.Result), std::string(Name(c.result))) << out.Message;
    EXPECT_EQ(out.PoweredOff, c.powered_off) << out.Message;
    // Whole lists are compared, so an extra, missing or reordered call fails the row.
    EXPECT_EQ(udisks.CalledMethods(), c.calls) << udisks.CallLog();
    if (*c.in_message) EXPECT_NE(out.Message.find(c.in_message), std::string::npos) << out.Message;
    else EXPECT_EQ(out.Message, "");
  }
}

// No udisks2 on the bus, or no bus at all: both mean there is nobody to eject the player.
TEST(Eject, NoServiceWithoutUdisksOrWithoutABus) {
  if (std::string why = TPrivateBus::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  TPrivateBus bus;
  ASSERT_TRUE(bus.Running()) << bus.Error();
  // Nothing is created in this folder, so the socket path built from it below leads nowhere.
  TTempFolder empty("nobus");
  const struct {
    const char* what;
    std::string address;
  } cases[] = {
      {"a bus without udisks2", bus.Address()},
      {"no bus at the address", "unix:path=" + (empty / "no-such-socket")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The private bus runs during both rows; only the address decides whether the client reaches
    // it.
    TScopedEnv system_bus(kSystemBus, c.address);
    const TEjectOutcome out = EjectPlayer(kMountPoint);
    EXPECT_EQ(Name(out.Result), std::string(Name(TEjectResult::NoService))) << out.Message;
    EXPECT_FALSE(out.PoweredOff);
    EXPECT_NE(out.Message, "");
  }
}
