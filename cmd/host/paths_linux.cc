/*
 * Derives the Linux locations from the environment on each call. A non-empty $ProgramData decides
 * ConfigDir alone: the unit, desktop entry and icon still follow the XDG variables, and the
 * executable follows the home directory only.
 */
#include "cmd/host/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/host/ctl.h"

namespace kr::cmd {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty look the same to callers, so an empty XDG_CONFIG_HOME falls back to ~/.config.
  return v ? v : "";
}

std::string HomeDir() {
  if (std::string home = Env("HOME"); !home.empty()) return home;
  // Without HOME the user database names the directory; "/" keeps the paths absolute when it has
  // no entry.
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "/";
}

std::string XdgConfigHome() {
  std::string xdg = Env("XDG_CONFIG_HOME");
  return xdg.empty() ? base::JoinPath(HomeDir(), ".config") : xdg;
}

std::string XdgDataHome() {
  std::string xdg = Env("XDG_DATA_HOME");
  return xdg.empty() ? base::JoinPath(HomeDir(), ".local/share") : xdg;
}

}  // namespace

std::string ConfigDir() {
  if (std::string pd = Env("ProgramData"); !pd.empty())
    return base::JoinPath(pd, "KestavineRemote");
  return base::JoinPath(XdgConfigHome(), "kestavine-remote");
}

std::string CtlPath() { return host::DefaultCtlPath(ConfigDir()); }

std::string InstalledBinaryPath() {
  return base::JoinPath(HomeDir(), ".local/bin/kestavine-remote-host");
}
std::string UnitPath() {
  return base::JoinPath(XdgConfigHome(), "systemd/user/kestavine-remote-host.service");
}
std::string DesktopEntryPath() {
  return base::JoinPath(XdgDataHome(), "applications/kestavine-remote-settings.desktop");
}
std::string IconPath() { return base::JoinPath(XdgDataHome(), "kestavine-remote/logo.png"); }

}  // namespace kr::cmd
