// Finding the player among the mounted file systems, and noticing when drives come and go.
//
// A drive is the player when it is removable and its volume label is exactly "Orvan Q3". Every
// system path read here can be rooted elsewhere, so that tests can describe a whole machine
// with a few files: a mount table in the kernel's mountinfo format, a sysfs tree with the
// block devices' "removable" attributes, udev's database and a by-label folder of links to the
// devices.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

#include "avlib/main_thread.h"

namespace qarv {

extern const char* const kDeviceLabel;  // "Orvan Q3"

struct TSystemPaths {
  std::string MountInfo = "/proc/self/mountinfo";
  std::string SysFS = "/sys";
  std::string UdevData = "/run/udev/data";  // udev's database, one file per device, readable by all
  std::string ByLabel = "/dev/disk/by-label";
  bool UseBlkid = true;  // read labels from the device itself when udev does not know them
};

struct TMountedDrive {
  std::string Device;      // the mounted source, e.g. /dev/sdb1
  std::string MountPoint;  // where its root is, e.g. /media/user/Orvan Q3
  std::string FSType;
  dev_t DevNo = 0;         // the file system's device number, as the mount table gives it
  std::string Root = "/";  // the folder of the file system seen at MountPoint (a bind mount may show a subfolder)
};

class TDeviceScanner {
public:
  explicit TDeviceScanner(TSystemPaths paths = {}) : paths_(std::move(paths)) {}

  // Mounted file systems backed by a block device, in mount order.
  std::vector<TMountedDrive> MountedDrives() const;
  // Whether the block device (or, for a partition, its whole disk) is removable.
  bool IsRemovable(const std::string& device) const;
  // The device's volume label; nullopt when it cannot be read (no medium, no label, no access).
  // Looked up in udev's database, then among the by-label links, then in the device itself.
  // `devno` (from the mount table) finds udev's entry when `device` is not a block device node.
  std::optional<std::string> VolumeLabel(const std::string& device, dev_t devno = 0) const;
  // The mount point of the first removable drive labelled exactly kDeviceLabel.
  std::optional<std::string> ScanForDevice() const;

  const TSystemPaths& Paths() const { return paths_; }

private:
  TSystemPaths paths_;
};

// The mount point of the file system that holds `path` (the longest mounted prefix of its real
// path), whatever backs it.
std::string MountPointOf(const std::string& path, const TSystemPaths& paths = {});

// What changed in the mount table between two looks.
struct TMountChange {
  std::vector<std::string> Added;    // mount points that appeared
  std::vector<std::string> Removed;  // mount points that went away
};

// Watches the mount table on a thread of its own and reports every change. The callback runs on
// the main thread (queued there), and never after Stop or the watcher's end.
class TDeviceWatcher {
public:
  using TCallback = std::function<void(const TMountChange&)>;
  explicit TDeviceWatcher(TSystemPaths paths = {}) : paths_(std::move(paths)) {}
  ~TDeviceWatcher() { Stop(); }
  TDeviceWatcher(const TDeviceWatcher&) = delete;
  TDeviceWatcher& operator=(const TDeviceWatcher&) = delete;

  // False with a reason when the mount table cannot be watched.
  bool Start(TCallback callback, std::string& error);
  void Stop();

private:
  void Run(TCallback callback, int monitor_fd, void* monitor, std::vector<std::string> before);
  std::vector<std::string> MountPoints() const;

  TSystemPaths paths_;
  std::thread thread_;
  int wake_pipe_[2] = {-1, -1};
  TAlive alive_;
};

}  // namespace qarv
