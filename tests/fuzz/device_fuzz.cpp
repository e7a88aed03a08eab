// The device layer's readers on arbitrary text under a made-up machine: the bytes are cut into a
// mount table, a udev database entry and a sysfs "removable" attribute for one device, and the
// scanner lists the drives, reads the label and looks for the player. "@ROOT@" in the table
// stands for the made-up machine's folder, so that seeds can name its device.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "app/device_detection.h"
#include "tests/app/fake_system.h"

using namespace qarv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static test_support::TFakeSystem machine;
  static const std::string device = machine.AddPartition("sdb", true, "");
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Three parts, split at the first two NUL bytes (missing parts are empty).
  std::string part[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? bytes.find('\0', at) : std::string::npos;
    part[i] = bytes.substr(std::min(at, bytes.size()), end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? bytes.size() : end + 1;
  }
  TSystemPaths paths = machine.Paths();
  paths.UseBlkid = false;  // the device node is a plain file here
  const std::string root = paths.SysFS.substr(0, paths.SysFS.size() - 4);
  for (size_t p = 0; (p = part[0].find("@ROOT@", p)) != std::string::npos; p += root.size())
    part[0].replace(p, 6, root);
  std::ofstream(paths.MountInfo, std::ios::trunc) << part[0];
  machine.UdevEntry(device, part[1]);
  std::ofstream(paths.SysFS + "/devices/block/sdb/removable", std::ios::trunc) << part[2];
  TDeviceScanner scanner(paths);
  for (const TMountedDrive& drive : scanner.MountedDrives()) {
    (void)scanner.IsRemovable(drive.Device);
    (void)scanner.VolumeLabel(drive.Device, drive.DevNo);
  }
  (void)scanner.VolumeLabel(device);
  (void)scanner.ScanForDevice();
  (void)MountPointOf("/", paths);
  return 0;
}
