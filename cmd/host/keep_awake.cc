/*
 * Keeps the machine from sleeping by two independent means: a desktop setting changed through
 * gsettings, which persists, and a logind lock, which lives in a file descriptor. KeepAwake tries
 * both, so a failure of the first does not prevent the second, and its caller must hold on to the
 * returned descriptor.
 */
#include "cmd/host/keep_awake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

#include "cmd/host/run_tool.h"

namespace kr::cmd {
namespace {

constexpr char kPowerSchema[] = "org.gnome.settings-daemon.plugins.power";

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

// Texts "a" and "b" become "a; b"; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : "; ") + t;
  return out;
}

}  // namespace

std::vector<std::string> DisableSleep() {
  // Without gsettings or GNOME's schema the desktop has no such setting.
  if (!RunTool({"gsettings", "list-keys", kPowerSchema}).ok()) return {};
  std::vector<std::string> failures;
  // One key's failure does not keep the other from being set.
  for (const char* key : {"sleep-inactive-ac-type", "sleep-inactive-battery-type"}) {
    if (auto err = RunTool({"gsettings", "set", kPowerSchema, key, "nothing"}); !err.ok()) {
      failures.push_back(err.text());
    }
  }
  return failures;
}

base::Result<base::Fd> HoldSystemAwake() {
  sd_bus* raw_bus = nullptr;
  // sd-bus returns errors as negative errno values, hence the strerror(-r) here and below.
  if (int r = sd_bus_open_system(&raw_bus); r < 0) {
    return base::Status::Error(std::string("system bus: ") + std::strerror(-r));
  }
  std::unique_ptr<sd_bus, BusUnref> bus(raw_bus);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw_reply = nullptr;
  const int r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "Inhibit", &error, &raw_reply,
                                   "ssss", "sleep:idle", "Kestavine Remote", kAwakeReason, "block");
  // Takes ownership before r is checked, so the early returns release the reply too; after a
  // failed call it is simply null.
  std::unique_ptr<sd_bus_message, MessageUnref> reply(raw_reply);
  if (r < 0) {
    // The text is copied before sd_bus_error_free releases the memory it points to.
    std::string why = error.message ? error.message : std::strerror(-r);
    sd_bus_error_free(&error);
    return base::Status::Error("Inhibit: " + why);
  }
  int fd = -1;
  if (int rr = sd_bus_message_read(reply.get(), "h", &fd); rr < 0) {
    return base::Status::Error(std::string("Inhibit: ") + std::strerror(-rr));
  }
  // The reply owns its descriptor; the lock needs one of our own.
  base::Fd lock(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!lock.valid()) return base::Status::FromErrno("dup", "inhibitor lock", errno);
  // The bus and the reply are released on return, leaving this duplicate to hold the lock. Being
  // close-on-exec, it is not passed on to programs started later.
  return lock;
}

base::Fd KeepAwake(const base::Logger& log) {
  if (auto failures = DisableSleep(); !failures.empty()) {
    log.Warn("sleep settings not fully applied", {{"errors", Joined(failures)}});
  } else {
    // Also reached when there was no GNOME setting to change, since DisableSleep then gives an
    // empty list as well.
    log.Info("sleep disabled in every power plan");
  }
  auto lock = HoldSystemAwake();
  if (!lock.ok()) {
    log.Error("cannot keep the system awake", {{"err", lock.status()}});
    return base::Fd();
  }
  log.Info("system kept awake while the service runs");
  return std::move(*lock);
}

}  // namespace kr::cmd
