#include "app/eject.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace qarv {

namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kManagerPath = "/org/freedesktop/UDisks2";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kBlock = "org.freedesktop.UDisks2.Block";
constexpr const char* kFilesystem = "org.freedesktop.UDisks2.Filesystem";
constexpr const char* kDrive = "org.freedesktop.UDisks2.Drive";

// Unmounting writes out whatever is still cached for the player, which on a slow stick takes a
// while; everything else is answered at once by a working daemon.
constexpr uint64_t kUnmountTimeoutUs = 120ull * 1000 * 1000;
constexpr uint64_t kCallTimeoutUs = 25ull * 1000 * 1000;

struct TBusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct TMessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using TBus = std::unique_ptr<sd_bus, TBusClose>;
using TMessage = std::unique_ptr<sd_bus_message, TMessageUnref>;

// Why a call failed: the D-Bus error's name and text, or only an errno when sd-bus itself gave up
// (the connection dropped, a malformed reply).
struct TCallFailure {
  std::string Name;
  std::string Text;
  int Errno = 0;
};

// Calls `member` on udisks2's object `path`, with one empty a{sv} of options when `with_options`
// (every udisks2 method takes one). The reply, or nothing with `failure` filled in.
TMessage Call(sd_bus* bus, const char* path, const char* interface, const char* member, bool with_options,
              uint64_t timeout_us, TCallFailure& failure) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, kService, path, interface, member);
  TMessage call(raw);
  if (r >= 0 && with_options) {
    r = sd_bus_message_open_container(call.get(), 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_close_container(call.get());
  }
  if (r < 0) {
    failure = {"", "", -r};
    return nullptr;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus, call.get(), timeout_us, &error, &reply);
  TMessage answer(reply);
  if (r < 0) {
    failure.Errno = -r;
    failure.Name = error.name ? error.name : "";
    failure.Text = error.message ? error.message : "";
    sd_bus_error_free(&error);
    return nullptr;
  }
  sd_bus_error_free(&error);
  return answer;
}

bool IsOneOf(const std::string& name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (name == n) return true;
  return false;
}

// What a failed call means for the user; `doing` ("" for none) leads the message of a failure
// that neither udisks2's nor the bus's error names explain.
TEjectOutcome Refusal(const std::string& doing, const TCallFailure& failure) {
  const std::string lead = doing.empty() ? "" : doing + ": ";
  TEjectOutcome out;
  const std::string& name = failure.Name;
  std::string text = !failure.Text.empty() ? failure.Text : std::strerror(failure.Errno);
  if (name == "org.freedesktop.UDisks2.Error.DeviceBusy") {
    out.Result = TEjectResult::Busy;
  } else if (IsOneOf(name, {"org.freedesktop.UDisks2.Error.NotAuthorized",
                            "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain",
                            "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed",
                            "org.freedesktop.DBus.Error.AccessDenied"})) {
    out.Result = TEjectResult::NotAllowed;
  } else if (IsOneOf(name, {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner"})) {
    out.Result = TEjectResult::NoService;
    text = "no udisks2 service on the system bus: " + text;
  } else if (name.empty() || name.rfind("System.Error.", 0) == 0) {
    // sd-bus's own failure, named after an errno: the bus went away under us, or no answer came.
    const int e = failure.Errno;
    const bool gone = e == ECONNRESET || e == ENOTCONN || e == ECONNREFUSED || e == EPIPE;
    out.Result = gone ? TEjectResult::NoService : TEjectResult::Failed;
    text = lead + std::strerror(failure.Errno);
  } else {
    text = lead + text + " (" + name + ")";
  }
  out.Message = text;
  return out;
}

// What ejecting needs to know of one object udisks2 manages.
struct TManagedObject {
  std::string Path;
  bool IsFilesystem = false;
  std::vector<std::string> MountPoints;
  std::string Drive;  // the Block interface's Drive; "/" or empty: none
  bool IsDrive = false;
  bool CanPowerOff = false;
};

// Positions the reader inside the variant at the read position when it holds `contents` (1); a
// variant of any other type is skipped (0), as a newer daemon may change what it sends.
int EnterVariant(sd_bus_message* m, const char* contents) {
  char type = 0;
  const char* inner = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &inner);
  if (r < 0) return r;
  if (type != 'v' || !inner || std::strcmp(inner, contents) != 0) {
    r = sd_bus_message_skip(m, "v");
    return r < 0 ? r : 0;
  }
  return sd_bus_message_enter_container(m, 'v', contents);
}

// The mount points of an aay variant: byte arrays, each with a NUL at its end.
int ReadMountPoints(sd_bus_message* m, std::vector<std::string>& points) {
  int r = EnterVariant(m, "aay");
  if (r <= 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "ay")) < 0) return r;
  for (;;) {
    const void* data = nullptr;
    size_t size = 0;
    if ((r = sd_bus_message_read_array(m, 'y', &data, &size)) < 0) return r;
    if (r == 0) break;
    std::string point(static_cast<const char*>(data), size);
    point.resize(std::strlen(point.c_str()));  // up to the first NUL
    points.push_back(std::move(point));
  }
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return sd_bus_message_exit_container(m);
}

int ReadObjectPath(sd_bus_message* m, std::string& path) {
  int r = EnterVariant(m, "o");
  if (r <= 0) return r;
  const char* value = nullptr;
  if ((r = sd_bus_message_read_basic(m, 'o', &value)) < 0) return r;
  path = value;
  return sd_bus_message_exit_container(m);
}

int ReadBool(sd_bus_message* m, bool& flag) {
  int r = EnterVariant(m, "b");
  if (r <= 0) return r;
  int value = 0;
  if ((r = sd_bus_message_read_basic(m, 'b', &value)) < 0) return r;
  flag = value != 0;
  return sd_bus_message_exit_container(m);
}

// One interface's properties (a{sv}): the few that matter are read, the rest skipped.
int ReadProperties(sd_bus_message* m, std::string_view interface, TManagedObject& object) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* raw_name = nullptr;
    if ((r = sd_bus_message_read_basic(m, 's', &raw_name)) < 0) return r;
    const std::string_view name = raw_name;
    if (interface == kFilesystem && name == "MountPoints")
      r = ReadMountPoints(m, object.MountPoints);
    else if (interface == kBlock && name == "Drive")
      r = ReadObjectPath(m, object.Drive);
    else if (interface == kDrive && name == "CanPowerOff")
      r = ReadBool(m, object.CanPowerOff);
    else
      r = sd_bus_message_skip(m, "v");
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// GetManagedObjects' reply: a{oa{sa{sv}}}, object path to interface name to properties.
int ReadManagedObjects(sd_bus_message* m, std::vector<TManagedObject>& objects) {
  int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
    TManagedObject object;
    const char* path = nullptr;
    if ((r = sd_bus_message_read_basic(m, 'o', &path)) < 0) return r;
    object.Path = path;
    if ((r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
      const char* raw_interface = nullptr;
      if ((r = sd_bus_message_read_basic(m, 's', &raw_interface)) < 0) return r;
      const std::string_view interface = raw_interface;
      object.IsFilesystem |= interface == kFilesystem;
      object.IsDrive |= interface == kDrive;
      if ((r = ReadProperties(m, interface, object)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // the interfaces
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // the entry
    objects.push_back(std::move(object));
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// "/media/x/" and "/media/x" are one mount point.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

TEjectOutcome EjectPlayer(const std::string& mount_point) {
  const std::string wanted = WithoutTrailingSlash(mount_point);
  sd_bus* raw_bus = nullptr;
  const int r = sd_bus_open_system(&raw_bus);
  TBus bus(raw_bus);
  if (r < 0) {
    const bool absent = r == -ENOENT || r == -ECONNREFUSED || r == -ENOTDIR || r == -ECONNRESET;
    return {absent ? TEjectResult::NoService : TEjectResult::Failed, false,
            std::string("the system bus cannot be reached: ") + std::strerror(-r)};
  }

  TCallFailure failure;
  TMessage reply = Call(bus.get(), kManagerPath, kObjectManager, "GetManagedObjects", false, kCallTimeoutUs, failure);
  if (!reply) return Refusal("udisks2 did not list its drives", failure);
  std::vector<TManagedObject> objects;
  if (const int read = ReadManagedObjects(reply.get(), objects); read < 0)
    return {TEjectResult::Failed, false, std::string("udisks2's list of drives cannot be read: ") + std::strerror(-read)};
  reply.reset();

  const TManagedObject* filesystem = nullptr;
  for (const TManagedObject& object : objects) {
    if (!object.IsFilesystem) continue;
    for (const std::string& point : object.MountPoints)
      if (WithoutTrailingSlash(point) == wanted) filesystem = &object;
    if (filesystem) break;
  }
  if (!filesystem) return {TEjectResult::NotADrive, false, "udisks2 knows no drive mounted at " + wanted};

  if (!Call(bus.get(), filesystem->Path.c_str(), kFilesystem, "Unmount", true, kUnmountTimeoutUs, failure))
    return Refusal("unmounting " + wanted + " failed", failure);

  // From here on the file system is safe to pull; powering off only stops the drive, so its
  // failure is told but does not undo the eject.
  TEjectOutcome out{TEjectResult::Ejected, false, ""};
  const TManagedObject* drive = nullptr;
  for (const TManagedObject& object : objects)
    if (object.IsDrive && object.Path == filesystem->Drive) drive = &object;
  if (filesystem->Drive.empty() || filesystem->Drive == "/") {
    out.Message = "udisks2 names no drive behind the file system";
  } else if (!drive || !drive->CanPowerOff) {
    out.Message = "the drive cannot be powered off";
  } else if (!Call(bus.get(), drive->Path.c_str(), kDrive, "PowerOff", true, kCallTimeoutUs, failure)) {
    out.Message = Refusal("", failure).Message;
  } else {
    out.PoweredOff = true;
  }
  return out;
}

}  // namespace qarv
