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
  return v ? v : "";
}

std::string HomeDir() {
  if (std::string home = Env("HOME"); !home.empty()) return home;
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "/";
}

}  // namespace

std::string ConfigDir() {
  if (std::string pd = Env("ProgramData"); !pd.empty())
    return base::JoinPath(pd, "KestavineRemote");
  std::string xdg = Env("XDG_CONFIG_HOME");
  if (xdg.empty()) xdg = base::JoinPath(HomeDir(), ".config");
  return base::JoinPath(xdg, "kestavine-remote");
}

std::string KeyPath() { return base::JoinPath(ConfigDir(), "host.key"); }
std::string StorePath() { return base::JoinPath(ConfigDir(), "host.json"); }
std::string JournalPath() { return base::JoinPath(ConfigDir(), "sessions.log"); }
std::string LogPath() { return base::JoinPath(ConfigDir(), "host.log"); }

std::string CtlPath() { return host::DefaultCtlPath(ConfigDir()); }
std::string LockPath() { return base::JoinPath(ConfigDir(), "host.lock"); }

}  // namespace kr::cmd
