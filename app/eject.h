// Ejecting the player as a file manager does: through udisks2 on the system bus, which a desktop
// user may ask to unmount and power off a removable drive without being root.
#pragma once

#include <string>

namespace qarv {

enum class TEjectResult {
  Ejected,     // the file system is unmounted: the player can be pulled
  Busy,        // a program still has files open on it
  NotAllowed,  // udisks2 (polkit) or the bus refused us
  NoService,   // no udisks2 on the system bus, or no system bus at all
  NotADrive,   // udisks2 knows no file system mounted there (a folder on the system disk)
  Failed       // anything else; the message names the error
};

struct TEjectOutcome {
  TEjectResult Result = TEjectResult::Failed;
  bool PoweredOff = false;  // the drive was also powered off (it said it can be)
  std::string Message;      // why not, in plain words (for logs and the command line)
};

// Unmounts the file system mounted at `mount_point` through udisks2 on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS is honoured, as sd-bus does), then powers its drive off when the drive
// says it can (CanPowerOff). Blocks; call it off the user interface's thread.
TEjectOutcome EjectPlayer(const std::string& mount_point);

}  // namespace qarv
