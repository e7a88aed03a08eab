#include "app/device_detection.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <libmount/libmount.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>

namespace qarv {

const char* const kDeviceLabel = "Orvan Q3";

namespace {

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string ParentDir(const std::string& path) {
  size_t pos = path.rfind('/');
  return pos == std::string::npos || pos == 0 ? "/" : path.substr(0, pos);
}

std::string BaseName(const std::string& path) {
  size_t pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// udev writes labels into link names and its database with "\xHH" for characters it will not
// write plainly (a blank becomes "\x20", a backslash "\x5c"); decoded in one pass.
std::string UnescapeUdev(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(name[i + 2])) && std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
      out += static_cast<char>(std::stoi(name.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += name[i];
    }
  }
  return out;
}

// The label in udev's database entry for a block device. The entry is readable by anyone, and
// each device has its own, where by-label keeps one link per label. ID_FS_LABEL_ENC holds the
// label exactly; ID_FS_LABEL has blanks and other characters made '_', so it serves only when the
// encoded form is missing.
struct TUdevLabel {
  std::optional<std::string> Exact;
  std::optional<std::string> Lossy;
};

TUdevLabel UdevLabel(const std::string& data_dir, dev_t devno) {
  TUdevLabel label;
  if (devno == 0) return label;
  std::ifstream in(data_dir + "/b" + std::to_string(major(devno)) + ":" + std::to_string(minor(devno)));
  static const std::string kEnc = "E:ID_FS_LABEL_ENC=", kPlain = "E:ID_FS_LABEL=";
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, kEnc.size(), kEnc) == 0)
      label.Exact = UnescapeUdev(line.substr(kEnc.size()));
    else if (line.compare(0, kPlain.size(), kPlain) == 0)
      label.Lossy = line.substr(kPlain.size());
  }
  return label;
}

// Reads the label from the file system itself; needs read access to the device.
std::optional<std::string> BlkidLabel(const std::string& device) {
  blkid_probe pr = ::blkid_new_probe_from_filename(device.c_str());
  if (!pr) return std::nullopt;
  ::blkid_probe_enable_superblocks(pr, 1);
  ::blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL);
  std::optional<std::string> label;
  const char* value = nullptr;
  if (::blkid_do_safeprobe(pr) == 0 && ::blkid_probe_lookup_value(pr, "LABEL", &value, nullptr) == 0 && value)
    label = value;
  ::blkid_free_probe(pr);
  return label;
}

using TTable = std::unique_ptr<libmnt_table, void (*)(libmnt_table*)>;

TTable ReadTable(const std::string& path) {
  return TTable(::mnt_new_table_from_file(path.c_str()), &::mnt_unref_table);
}

}  // namespace

std::vector<TMountedDrive> TDeviceScanner::MountedDrives() const {
  std::vector<TMountedDrive> drives;
  TTable table = ReadTable(paths_.MountInfo);
  if (!table) return drives;
  libmnt_iter* it = ::mnt_new_iter(MNT_ITER_FORWARD);
  libmnt_fs* fs = nullptr;
  while (::mnt_table_next_fs(table.get(), it, &fs) == 0) {
    const char* source = ::mnt_fs_get_source(fs);
    const char* target = ::mnt_fs_get_target(fs);
    // Only file systems on a block device can be a removable drive.
    if (!source || !target || source[0] != '/') continue;
    const char* type = ::mnt_fs_get_fstype(fs);
    const char* root = ::mnt_fs_get_root(fs);  // none in tables other than mountinfo
    drives.push_back(TMountedDrive{source, target, type ? type : "", ::mnt_fs_get_devno(fs), root ? root : "/"});
  }
  ::mnt_free_iter(it);
  return drives;
}

bool TDeviceScanner::IsRemovable(const std::string& device) const {
  // /sys/class/block/NAME links into the device tree; a partition sits inside its disk's
  // folder, and only the disk carries the "removable" attribute.
  std::string dev = RealPath(device);
  std::string node = RealPath(paths_.SysFS + "/class/block/" + BaseName(dev.empty() ? device : dev));
  if (node.empty()) return false;
  if (Exists(node + "/partition")) node = ParentDir(node);
  std::ifstream in(node + "/removable");
  int removable = 0;
  return in >> removable && removable == 1;
}

std::optional<std::string> TDeviceScanner::VolumeLabel(const std::string& device, dev_t devno) const {
  // The node's own number is the one udev knows; the mount table's may be an anonymous one
  // (btrfs), so it only stands in when the node is no block device or cannot be looked at.
  struct stat st;
  if (::stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) devno = st.st_rdev;
  TUdevLabel udev = UdevLabel(paths_.UdevData, devno);
  if (udev.Exact) return udev.Exact;
  const std::string target = RealPath(device);
  if (target.empty()) return udev.Lossy;  // no such device: nothing more to read
  if (DIR* dir = ::opendir(paths_.ByLabel.c_str())) {
    std::optional<std::string> label;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      if (RealPath(paths_.ByLabel + "/" + e->d_name) == target) {
        label = UnescapeUdev(e->d_name);
        break;
      }
    }
    ::closedir(dir);
    if (label) return label;
  }
  std::optional<std::string> label = paths_.UseBlkid ? BlkidLabel(device) : std::nullopt;
  return label ? label : udev.Lossy;
}

std::optional<std::string> TDeviceScanner::ScanForDevice() const {
  for (const TMountedDrive& d : MountedDrives()) {
    // A bind mount of a subfolder shows only part of the player; its folders are elsewhere.
    if (d.Root != "/" || !IsRemovable(d.Device)) continue;
    std::optional<std::string> label = VolumeLabel(d.Device, d.DevNo);
    if (label && *label == kDeviceLabel) return d.MountPoint;
  }
  return std::nullopt;
}

std::string MountPointOf(const std::string& path, const TSystemPaths& paths) {
  std::string real = RealPath(path);
  if (real.empty()) real = path;
  std::string best = "/";
  TTable table = ReadTable(paths.MountInfo);
  if (!table) return best;
  libmnt_iter* it = ::mnt_new_iter(MNT_ITER_FORWARD);
  libmnt_fs* fs = nullptr;
  while (::mnt_table_next_fs(table.get(), it, &fs) == 0) {
    const char* target = ::mnt_fs_get_target(fs);
    if (!target) continue;
    const std::string m = target;
    if (m.size() > best.size() && real.compare(0, m.size(), m) == 0 && (real.size() == m.size() || real[m.size()] == '/'))
      best = m;
  }
  ::mnt_free_iter(it);
  return best;
}

std::vector<std::string> TDeviceWatcher::MountPoints() const {
  std::vector<std::string> points;
  TTable table = ReadTable(paths_.MountInfo);
  if (!table) return points;
  libmnt_iter* it = ::mnt_new_iter(MNT_ITER_FORWARD);
  libmnt_fs* fs = nullptr;
  while (::mnt_table_next_fs(table.get(), it, &fs) == 0)
    if (const char* target = ::mnt_fs_get_target(fs)) points.emplace_back(target);
  ::mnt_free_iter(it);
  return points;
}

bool TDeviceWatcher::Start(TCallback callback, std::string& error) {
  Stop();
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    error = "cannot create a pipe";
    return false;
  }
  // The kernel's own table is watched through libmount's monitor; a table rooted elsewhere
  // (a test's) is looked at again a few times a second.
  libmnt_monitor* monitor = nullptr;
  int fd = -1;
  if (RealPath(paths_.MountInfo) == RealPath("/proc/self/mountinfo")) {
    monitor = ::mnt_new_monitor();
    if (!monitor || ::mnt_monitor_enable_kernel(monitor, 1) != 0 || (fd = ::mnt_monitor_get_fd(monitor)) < 0) {
      if (monitor) ::mnt_unref_monitor(monitor);
      ::close(wake_pipe_[0]);
      ::close(wake_pipe_[1]);
      wake_pipe_[0] = wake_pipe_[1] = -1;
      error = "cannot watch the mount table";
      return false;
    }
  }
  // The table as it is now is the reference: a change made right after Start is reported.
  alive_ = TAlive();
  thread_ = std::thread(&TDeviceWatcher::Run, this, std::move(callback), fd, monitor, MountPoints());
  return true;
}

void TDeviceWatcher::Stop() {
  alive_.Cut();
  if (!thread_.joinable()) return;
  char c = 0;
  if (::write(wake_pipe_[1], &c, 1) < 0) {
  }
  thread_.join();
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  wake_pipe_[0] = wake_pipe_[1] = -1;
}

void TDeviceWatcher::Run(TCallback callback, int monitor_fd, void* monitor_ptr, std::vector<std::string> before) {
  auto* monitor = static_cast<libmnt_monitor*>(monitor_ptr);
  for (;;) {
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {monitor_fd, POLLIN, 0}};
    int n = ::poll(fds, monitor_fd >= 0 ? 2 : 1, monitor_fd >= 0 ? -1 : 250);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[0].revents & POLLIN)) break;
    if (monitor) ::mnt_monitor_event_cleanup(monitor);
    std::vector<std::string> now = MountPoints();
    if (now == before) continue;
    std::multiset<std::string> old_set(before.begin(), before.end()), new_set(now.begin(), now.end());
    TMountChange change;
    for (const auto& p : new_set)
      if (old_set.count(p) < new_set.count(p) && (change.Added.empty() || change.Added.back() != p)) change.Added.push_back(p);
    for (const auto& p : old_set)
      if (new_set.count(p) < old_set.count(p) && (change.Removed.empty() || change.Removed.back() != p)) change.Removed.push_back(p);
    before = std::move(now);
    if (!change.Added.empty() || !change.Removed.empty()) alive_.Post([callback, change] { callback(change); });
  }
  if (monitor) ::mnt_unref_monitor(monitor);
}

}  // namespace qarv
