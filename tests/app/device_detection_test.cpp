#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "app/device_detection.h"

using namespace qarv;
namespace fs = std::filesystem;

namespace {

// A made-up machine: block devices (plain files), their sysfs nodes, udev's database and by-label
// links, and a mount table, all below one folder.
class TFakeSystem {
public:
  TFakeSystem() {
    root_ = fs::temp_directory_path() / ("qarv-fakesys-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(root_);
    for (const char* d : {"dev", "dev/disk/by-label", "sys/class/block", "sys/devices/block", "run/udev/data", "media"})
      fs::create_directories(root_ / d);
  }
  ~TFakeSystem() { fs::remove_all(root_); }

  // A disk with one partition; `udev_label` empty: no label link. With `fs_label` the partition
  // holds a real (tiny) ext2 file system with that label, for the label read from the device.
  std::string AddPartition(const std::string& disk, bool removable, const std::string& udev_label,
                           const std::string& fs_label = "") {
    fs::path disk_node = root_ / "sys/devices/block" / disk;
    fs::path part_node = disk_node / (disk + "1");
    fs::create_directories(part_node);
    std::ofstream(disk_node / "removable") << (removable ? "1\n" : "0\n");
    std::ofstream(part_node / "partition") << "1\n";
    fs::create_directory_symlink(disk_node, root_ / "sys/class/block" / disk);
    fs::create_directory_symlink(part_node, root_ / "sys/class/block" / (disk + "1"));
    std::string dev = (root_ / "dev" / (disk + "1")).string();
    std::ofstream{dev};
    devno_[dev] = "8:" + std::to_string(16 * (disk.back() - 'a') + 1);
    if (!fs_label.empty()) {
      std::string cmd = "PATH=$PATH:/sbin:/usr/sbin mke2fs -q -F -L '" + fs_label + "' '" + dev + "' 128 >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mke2fs failed");
    }
    if (!udev_label.empty()) fs::create_symlink("../../" + disk + "1", root_ / "dev/disk/by-label" / udev_label);
    return dev;
  }

  // udev's database entry for a device added above (its "E:" lines and whatever else).
  void UdevEntry(const std::string& device, const std::string& text) {
    std::ofstream(root_ / "run/udev/data" / ("b" + devno_.at(device))) << text;
  }

  // `root`: the folder of the device's file system that shows at the mount point.
  std::string Mount(const std::string& device, const std::string& name, const std::string& root = "/") {
    fs::path point = root_ / "media" / name;
    fs::create_directories(point);
    mounts_ += std::to_string(100 + lines_++) + " 1 " + devno_.at(device) + " " + root + " " + Escape(point.string()) +
               " rw - vfat " + device + " rw\n";
    std::ofstream(root_ / "mountinfo") << "21 1 0:20 / /proc rw - proc proc rw\n" << mounts_;
    return point.string();
  }

  TSystemPaths Paths() const {
    TSystemPaths p;
    p.MountInfo = (root_ / "mountinfo").string();
    p.SysFS = (root_ / "sys").string();
    p.UdevData = (root_ / "run/udev/data").string();
    p.ByLabel = (root_ / "dev/disk/by-label").string();
    p.UseBlkid = false;
    return p;
  }

private:
  static std::string Escape(const std::string& s) {  // mountinfo writes a blank as \040
    std::string out;
    for (char c : s) out += c == ' ' ? std::string("\\040") : std::string(1, c);
    return out;
  }
  static inline int counter_ = 0;
  fs::path root_;
  std::map<std::string, std::string> devno_;  // device -> major:minor
  std::string mounts_;
  int lines_ = 0;
};

// Collects what a watcher reports, for a test thread to wait on.
struct TChangeLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<TMountChange> changes;
  TDeviceWatcher::TCallback Callback() {
    return [this](const TMountChange& c) {
      std::lock_guard lock(m);
      changes.push_back(c);
      cv.notify_all();
    };
  }
  // Waits until a change names `point` as added (or removed).
  bool WaitFor(const std::string& point, bool added) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& c : changes)
        for (const auto& p : added ? c.Added : c.Removed)
          if (p == point) return true;
      return false;
    });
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
  watcher.Stop();
  std::lock_guard lock(log.m);
  ASSERT_EQ(log.changes.size(), 1u);
  EXPECT_TRUE(log.changes[0].Removed.empty());
}

// A real mount and unmount, seen through the kernel's table. Needs the right to mount.
TEST(DeviceWatcher, SeesARealMountAndUnmount) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  fs::path point = fs::temp_directory_path() / ("qarv-mount-" + std::to_string(::getpid()));
  fs::create_directories(point);
  TChangeLog log;
  TDeviceWatcher watcher;
  std::string error;
  ASSERT_TRUE(watcher.Start(log.Callback(), error)) << error;
  if (::mount("qarvtest", point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    watcher.Stop();
    fs::remove(point);
    GTEST_SKIP() << "mount refused here";
  }
  EXPECT_TRUE(log.WaitFor(point.string(), true));
  ASSERT_EQ(::umount(point.c_str()), 0);
  EXPECT_TRUE(log.WaitFor(point.string(), false));
  watcher.Stop();
  fs::remove(point);
}
