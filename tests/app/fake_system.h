// A made-up machine for the device layer's tests, rooted in a temporary folder.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/device_detection.h"
#include "tests/fixtures/temp_folder.h"

namespace qarv::test_support {

namespace fs = std::filesystem;

// A made-up machine: block devices (plain files), their sysfs nodes, udev's database and by-label
// links, and a mount table, all below one folder.
class TFakeSystem {
public:
  TFakeSystem() {
    root_ = temp_.Path();
    for (const char* d : {"dev", "dev/disk/by-label", "sys/class/block", "sys/devices/block", "run/udev/data", "media"})
      fs::create_directories(root_ / d);
  }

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
    mounts_.push_back({point.string(), std::to_string(100 + lines_++) + " 1 " + devno_.at(device) + " " + root + " " +
                                           Escape(point.string()) + " rw - vfat " + device + " rw\n"});
    WriteTable();
    return point.string();
  }

  // Takes the file system at `point` out of the mount table (its files stay where they are).
  void Unmount(const std::string& point) {
    std::erase_if(mounts_, [&](const auto& m) { return m.first == point; });
    WriteTable();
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
  void WriteTable() {
    // Written whole under another name and then put in place, as a reader must never see half a table.
    const fs::path tmp = root_ / "mountinfo.new";
    {
      std::ofstream out(tmp);
      out << "21 1 0:20 / /proc rw - proc proc rw\n";
      for (const auto& m : mounts_) out << m.second;
    }
    fs::rename(tmp, root_ / "mountinfo");
  }
  static std::string Escape(const std::string& s) {  // mountinfo writes a blank as \040
    std::string out;
    for (char c : s) out += c == ' ' ? std::string("\\040") : std::string(1, c);
    return out;
  }
  fixtures::TTempFolder temp_{"fakesys"};
  fs::path root_;
  std::map<std::string, std::string> devno_;  // device -> major:minor
  std::vector<std::pair<std::string, std::string>> mounts_;  // mount point, its line
  int lines_ = 0;
};

}  // namespace qarv::test_support
