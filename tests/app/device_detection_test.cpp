#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/device_detection.h"
#include "avlib/main_thread.h"
#include "tests/app/fake_system.h"
#include "tests/fixtures/temp_folder.h"

using namespace qarv;
using qarv::test_support::TFakeSystem;
namespace fs = std::filesystem;

namespace {

// Collects what a watcher reports, on the main thread (the test's).
struct TChangeLog {
  std::mutex m;
  std::vector<TMountChange> changes;
  bool all_on_main_thread = true;
  TDeviceWatcher::TCallback Callback() {
    return [this](const TMountChange& c) {
      std::lock_guard lock(m);
      changes.push_back(c);
      all_on_main_thread = all_on_main_thread && IsMainThread();
    };
  }
  // Serves the main thread's queue until a change names `point` as added (or removed).
  bool WaitFor(const std::string& point, bool added) {
    auto seen = [&] {
      std::lock_guard lock(m);
      for (const auto& c : changes)
        for (const auto& p : added ? c.Added : c.Removed)
          if (p == point) return true;
      return false;
    };
    for (int i = 0; i < 1000 && !seen(); ++i) WaitPendingMessages(std::chrono::milliseconds(10));
    return seen();
  }
};

}  // namespace

TEST(DeviceScan, FirstRemovableDriveWithTheExactLabelWins) {
  const struct {
    const char* what;
    bool removable;
    const char* link;  // udev's name for the label
    bool matches;
  } drives[] = {
      {"fixed disk with the right label", false, "Orvan\\x20Q3", false},
      {"label in other letter case", true, "orvan\\x20q3", false},
      {"label with a trailing blank", true, "Orvan\\x20Q3\\x20", false},
      {"no medium / no label", true, "", false},
      {"the player", true, "Orvan\\x20Q3", true},
  };
  for (const auto& d : drives) {
    SCOPED_TRACE(d.what);
    TFakeSystem sys;
    std::string other = sys.AddPartition("sda", false, "");
    sys.Mount(other, "system disk");
    std::string dev = sys.AddPartition("sdb", d.removable, d.link);
    std::string point = sys.Mount(dev, "drive one");
    TDeviceScanner scanner(sys.Paths());
    std::optional<std::string> found = scanner.ScanForDevice();
    EXPECT_EQ(found.has_value(), d.matches);
    if (d.matches) {
      EXPECT_EQ(*found, point);  // the mount point, blanks and all
    }
  }
}

// udev's database gives each device its own label, in the encoded form (\xHH for a blank, a
// slash, a backslash...) or, lossily, with blanks made '_'.
TEST(DeviceScan, LabelFromUdevDatabase) {
  const struct {
    const char* what;
    const char* entry;  // udev's database entry for the player's partition
    const char* link;   // a by-label link to it; "" for none
    std::optional<std::string> label;
    bool matches;
  } cases[] = {
      {"encoded blank", "S:disk/by-label/Orvan\\x20Q3\nE:ID_FS_LABEL=Orvan_Q3\nE:ID_FS_LABEL_ENC=Orvan\\x20Q3\n", "",
       "Orvan Q3", true},
      {"encoded form first", "E:ID_FS_LABEL_ENC=Orvan\\x20Q3\nE:ID_FS_LABEL=Orvan_Q3\nE:ID_FS_TYPE=vfat\n", "", "Orvan Q3",
       true},
      {"trailing blank", "E:ID_FS_LABEL=Orvan_Q3\nE:ID_FS_LABEL_ENC=Orvan\\x20Q3\\x20\n", "", "Orvan Q3 ", false},
      {"other letter case", "E:ID_FS_LABEL_ENC=orvan\\x20q3\n", "", "orvan q3", false},
      {"slash, and a backslash decoded once", "E:ID_FS_LABEL_ENC=Orvan\\x2fQ3\\x5cx20\n", "", "Orvan/Q3\\x20", false},
      {"only the lossy form", "E:ID_FS_LABEL=Orvan_Q3\n", "", "Orvan_Q3", false},
      {"no label in the entry", "E:ID_FS_TYPE=vfat\n", "", std::nullopt, false},
      {"the database before a link", "E:ID_FS_LABEL_ENC=Other\n", "Orvan\\x20Q3", "Other", false},
      {"a link when the database has no label", "E:ID_FS_TYPE=vfat\n", "Orvan\\x20Q3", "Orvan Q3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TFakeSystem sys;
    std::string dev = sys.AddPartition("sdb", true, c.link);
    sys.UdevEntry(dev, c.entry);
    std::string point = sys.Mount(dev, "player");
    TDeviceScanner scanner(sys.Paths());
    ASSERT_EQ(scanner.MountedDrives().size(), 1u);
    EXPECT_EQ(scanner.VolumeLabel(dev, scanner.MountedDrives()[0].DevNo), c.label);
    EXPECT_EQ(scanner.ScanForDevice(), c.matches ? std::optional<std::string>(point) : std::nullopt);
  }
}

// udev keeps one by-label link per label, pointing at the device it saw last, and an ordinary
// user cannot read the devices; its database still tells each player's label.
TEST(DeviceScan, TwoUnreadablePlayersGiveTheFirstMounted) {
  for (bool nodes_exist : {true, false}) {
    SCOPED_TRACE(nodes_exist ? "device nodes hold nothing readable" : "no device nodes");
    TFakeSystem sys;
    std::string sdc = sys.AddPartition("sdc", true, "");
    std::string sdb = sys.AddPartition("sdb", true, "Orvan\\x20Q3");
    for (const std::string& dev : {sdc, sdb}) {
      sys.UdevEntry(dev, "E:ID_FS_TYPE=vfat\nE:ID_FS_LABEL=Orvan_Q3\nE:ID_FS_LABEL_ENC=Orvan\\x20Q3\n");
      if (!nodes_exist) fs::remove(dev);
    }
    std::string first = sys.Mount(sdc, "first");
    sys.Mount(sdb, "second");
    TSystemPaths paths = sys.Paths();
    paths.UseBlkid = true;
    EXPECT_EQ(TDeviceScanner(paths).ScanForDevice(), first);
  }
}

// Without udev's database, two players are told apart by reading their file systems.
TEST(DeviceScan, TwoPlayersGiveTheFirstMounted) {
  TFakeSystem sys;
  std::string first = sys.Mount(sys.AddPartition("sdc", true, "", "Orvan Q3"), "first");
  sys.Mount(sys.AddPartition("sdb", true, "", "Orvan Q3"), "second");
  TSystemPaths paths = sys.Paths();
  paths.UseBlkid = true;
  TDeviceScanner scanner(paths);
  EXPECT_EQ(scanner.ScanForDevice(), first);
  EXPECT_EQ(scanner.MountedDrives().size(), 2u);  // /proc is no block device
  EXPECT_TRUE(scanner.IsRemovable(scanner.MountedDrives()[0].Device));
  EXPECT_EQ(scanner.VolumeLabel(scanner.MountedDrives()[0].Device), std::optional<std::string>("Orvan Q3"));
}

// A subfolder of the player bound elsewhere is no place to look for the player's folders.
TEST(DeviceScan, BindMountOfASubfolderIsNotThePlayersRoot) {
  TFakeSystem sys;
  std::string dev = sys.AddPartition("sdb", true, "Orvan\\x20Q3");
  sys.Mount(dev, "videos", "/Video");
  std::string point = sys.Mount(dev, "player");
  TDeviceScanner scanner(sys.Paths());
  EXPECT_EQ(scanner.ScanForDevice(), point);
  ASSERT_EQ(scanner.MountedDrives().size(), 2u);
  EXPECT_EQ(scanner.MountedDrives()[0].Root, "/Video");
}

TEST(DeviceScan, NothingMountedOrNoTableFindsNothing) {
  TFakeSystem sys;
  sys.AddPartition("sdb", true, "Orvan\\x20Q3");  // plugged in but not mounted
  TDeviceScanner scanner(sys.Paths());
  EXPECT_FALSE(scanner.ScanForDevice().has_value());
  TSystemPaths missing = sys.Paths();
  missing.MountInfo += ".absent";
  EXPECT_FALSE(TDeviceScanner(missing).ScanForDevice().has_value());
  EXPECT_FALSE(scanner.IsRemovable("/dev/does-not-exist"));
  EXPECT_FALSE(scanner.VolumeLabel("/dev/does-not-exist").has_value());
}

TEST(DeviceWatcher, SeesChangesOfAFakeTable) {
  TFakeSystem sys;
  TDeviceWatcher watcher(sys.Paths());
  sys.Mount(sys.AddPartition("sda", false, ""), "disk");
  TChangeLog log;
  std::string error;
  ASSERT_TRUE(watcher.Start(log.Callback(), error)) << error;
  std::string point = sys.Mount(sys.AddPartition("sdb", true, "Orvan\\x20Q3"), "player");
  EXPECT_TRUE(log.WaitFor(point, true));
  // A change reported but not yet delivered when the watcher stops is dropped with it.
  sys.Mount(sys.AddPartition("sdc", true, "Other"), "other");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the fake table is read every 250 ms
  watcher.Stop();
  for (int i = 0; i < 20; ++i) WaitPendingMessages(std::chrono::milliseconds(5));
  std::lock_guard lock(log.m);
  ASSERT_EQ(log.changes.size(), 1u);
  EXPECT_TRUE(log.changes[0].Removed.empty());
  EXPECT_TRUE(log.all_on_main_thread);
}

// A real mount and unmount, seen through the kernel's table. Needs the right to mount.
TEST(DeviceWatcher, SeesARealMountAndUnmount) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const fixtures::TTempFolder temp("mount");
  const fs::path point = temp.Path();
  TChangeLog log;
  TDeviceWatcher watcher;
  std::string error;
  ASSERT_TRUE(watcher.Start(log.Callback(), error)) << error;
  if (::mount("qarvtest", point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    watcher.Stop();
    GTEST_SKIP() << "mount refused here";
  }
  EXPECT_TRUE(log.WaitFor(point.string(), true));
  ASSERT_EQ(::umount(point.c_str()), 0);
  EXPECT_TRUE(log.WaitFor(point.string(), false));
  watcher.Stop();
}
