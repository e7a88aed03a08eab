// Ejecting the player from the command line: through udisks2, as a file manager does.
#include <stdlib.h>

#include <cstdio>

#include "app/device_detection.h"
#include "app/eject.h"
#include "cli/commands.h"

namespace qarv::cli {

namespace {

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::optional<std::string> EjectableMountPoint(const std::string& root) {
  const std::string mount = MountPointOf(root);
  std::string real = root;
  if (char* resolved = ::realpath(root.c_str(), nullptr)) {
    real = resolved;
    ::free(resolved);
  }
  // Ejecting the drive that merely holds the folder (the system disk, or a drive above a
  // subfolder given with --device) would take more than the player with it.
  if (mount == "/" || WithoutTrailingSlash(real) != mount) {
    std::fprintf(stderr, "qarv-convert: %s is not a drive of its own; nothing to eject\n",
                 WithoutTrailingSlash(root).c_str());
    return std::nullopt;
  }
  return mount;
}

int EjectAt(const std::string& mount_point) {
  const TEjectOutcome out = EjectPlayer(mount_point);
  switch (out.Result) {
    case TEjectResult::Ejected:
      if (out.PoweredOff)
        std::fprintf(stderr, "qarv-convert: the player can be unplugged now\n");
      else
        std::fprintf(stderr, "qarv-convert: the player can be unplugged now (it was not powered off: %s)\n",
                     out.Message.c_str());
      return kOk;
    case TEjectResult::Busy:
      std::fprintf(stderr, "qarv-convert: the player is in use; close the programs that use it\n");
      break;
    case TEjectResult::NotAllowed:
      std::fprintf(stderr, "qarv-convert: not allowed to eject the player\n");
      break;
    case TEjectResult::NoService:
      std::fprintf(stderr, "qarv-convert: no udisks2 service to eject the player\n");
      break;
    case TEjectResult::NotADrive:
    case TEjectResult::Failed:
      std::fprintf(stderr, "qarv-convert: %s\n", out.Message.c_str());
      break;
  }
  return kEject;
}

int Eject(const std::optional<std::string>& device) {
  std::optional<std::string> root = FindPlayer(device);
  if (!root) return kNoPlayer;
  std::optional<std::string> mount = EjectableMountPoint(*root);
  if (!mount) return kEject;
  return EjectAt(*mount);
}

}  // namespace qarv::cli
