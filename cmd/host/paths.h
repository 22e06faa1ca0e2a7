// Where the host keeps its files on this machine.
//
// The configuration directory is "KestavineRemote" under $ProgramData when that is set (on Linux:
// tests and system-wide installs); otherwise, on Windows, "C:\ProgramData\KestavineRemote", and
// on Linux "$XDG_CONFIG_HOME/kestavine-remote", else "~/.config/kestavine-remote". It holds
// "host.key", "host.json", "sessions.log", "host.log", "resume.json" and "host.lock" (held while a
// host runs); on Linux the control socket goes to "$XDG_RUNTIME_DIR/kestavine-remote-host.sock"
// when that variable is set, else "host.sock" in the configuration directory.
//
// `install` puts the host in XDG locations under the user's home: the executable
// "~/.local/bin/kestavine-remote-host", the systemd user unit
// "$XDG_CONFIG_HOME/systemd/user/kestavine-remote-host.service", the desktop entry
// "$XDG_DATA_HOME/applications/kestavine-remote-settings.desktop" and its icon
// "$XDG_DATA_HOME/kestavine-remote/logo.png" (XDG_DATA_HOME defaults to ~/.local/share).
//
// paths.cc has the files in the configuration directory, paths_linux.cc and paths_windows.cc the
// rest; the control socket and the install locations are Linux's alone so far.
//
// Functions read the environment each time; they are as thread-safe as getenv.
#pragma once

#include <string>

namespace kr::cmd {

std::string ConfigDir();
std::string KeyPath();
std::string StorePath();
std::string JournalPath();
std::string LogPath();
std::string CtlPath();
std::string LockPath();

std::string InstalledBinaryPath();
std::string UnitPath();
std::string DesktopEntryPath();
std::string IconPath();

}  // namespace kr::cmd
