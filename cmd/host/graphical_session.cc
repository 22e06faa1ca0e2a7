/*
 * Works out which X11 display a desktop session should use and hands it to the engine that
 * captures it. A process with its own DISPLAY adds nothing; otherwise logind decides whether this
 * user has an active X11 session, and the user manager's environment supplies the variables.
 * Nothing is cached: the opener repeats the lookup on each call, so it follows logins and logouts.
 */
#include "cmd/host/graphical_session.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "internal/base/command.h"
#include "internal/desktop/open.h"
#include "internal/desktop/x11_engine.h"

namespace kr::cmd {
namespace {

constexpr char kLogind[] = "org.freedesktop.login1";

// Flushes and closes the connection before dropping the reference; held in a unique_ptr, it runs
// on every return path.
struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

base::Status NoSession() { return base::Status::Error("desktop: no supported graphical session"); }

// A failed read gives "", which the caller's comparison with "x11" treats as no match.
std::string SessionString(sd_bus* bus, const char* path, const char* property) {
  char* value = nullptr;
  if (sd_bus_get_property_string(bus, kLogind, path, "org.freedesktop.login1.Session", property,
                                 nullptr, &value) < 0) {
    return "";
  }
  std::string out = value;
  // sd-bus allocates the string for the caller, so it is copied first and then freed.
  std::free(value);
  return out;
}

// The display name of this user's active X11 session in logind, or "".
std::string ActiveX11Display() {
  sd_bus* raw_bus = nullptr;
  if (sd_bus_open_system(&raw_bus) < 0) return "";
  std::unique_ptr<sd_bus, BusUnref> bus(raw_bus);
  sd_bus_message* raw_reply = nullptr;
  if (sd_bus_call_method(bus.get(), kLogind, "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "ListSessions", nullptr, &raw_reply,
                         "") < 0) {
    return "";
  }
  std::unique_ptr<sd_bus_message, MessageUnref> reply(raw_reply);
  if (sd_bus_message_enter_container(reply.get(), 'a', "(susso)") < 0) return "";
  const char *id, *user, *seat, *path;
  uint32_t uid;
  // A positive result means one entry was read; zero at the end of the array and a negative error
  // both stop the loop. The strings point into reply, which must stay alive while they are used.
  while (sd_bus_message_read(reply.get(), "(susso)", &id, &uid, &user, &seat, &path) > 0) {
    if (uid != ::getuid()) continue;
    // sd-bus stores a boolean property as an int, so a bool here would be overrun.
    int active = 0;
    // A session may end between the listing and this query; the failed read then just skips it.
    if (sd_bus_get_property_trivial(bus.get(), kLogind, path, "org.freedesktop.login1.Session",
                                    "Active", nullptr, 'b', &active) < 0 ||
        !active || SessionString(bus.get(), path, "Type") != "x11") {
      continue;
    }
    return SessionString(bus.get(), path, "Display");
  }
  return "";
}

// DISPLAY and XAUTHORITY as the user manager holds them (plain values only).
std::map<std::string, std::string> ManagerEnvironment() {
  std::map<std::string, std::string> env;
  auto r =
      base::RunCommand(base::Context::Background(), {"systemctl", "--user", "show-environment"});
  // A failure leaves the map empty, and FindGraphicalSession falls back to logind's display name.
  if (!r.ok() || r->exit_status != 0) return env;
  std::istringstream lines(r->output);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first equals sign, so a value may contain others: "DISPLAY=:0" splits at 7
    // into DISPLAY and ":0".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    // systemd writes values with special characters as $'...'; such paths are not worth parsing.
    if ((name == "DISPLAY" || name == "XAUTHORITY") && !value.starts_with("$'")) env[name] = value;
  }
  return env;
}

}  // namespace

base::Result<std::map<std::string, std::string>> FindGraphicalSession() {
  // logind is asked first because a DISPLAY held by the user manager does not prove that a session
  // is active.
  const std::string display = ActiveX11Display();
  if (display.empty()) return NoSession();
  auto env = ManagerEnvironment();
  if (!env.count("DISPLAY")) env["DISPLAY"] = display;
  return env;
}

base::Result<std::map<std::string, std::string>> ServiceDisplay() {
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    return std::map<std::string, std::string>{};
  }
  return FindGraphicalSession();
}

desktop::OpenFunc ServiceDesktopOpener(const base::Logger& log) {
  // log is captured by copy, since the returned function can outlive the caller's reference.
  return [log](const base::Context& ctx, const std::string& name,
               const std::string& monitor) -> base::Result<std::shared_ptr<desktop::Engine>> {
    // Only an empty name or "x11" needs the lookup; other engines open as usual.
    if (!name.empty() && name != "x11") return desktop::Open(ctx, name, monitor);
    auto env = ServiceDisplay();
    if (!env.ok()) return env.status();
    desktop::X11Settings settings;
    settings.agent.env = std::move(*env);
    settings.log = log;
    return desktop::OpenX11(ctx, monitor, std::move(settings));
  };
}

}  // namespace kr::cmd
