// `install` and `uninstall`: the host as this user's systemd service, started again after a
// crash (5 s later) and with the PC (lingering: the user's manager runs without a login).
//
// install copies the running executable to InstalledBinaryPath() (ReplaceBinary; nothing when it
// already is that file), writes the unit kUnitName (Type=notify, ExecStart the installed path and
// "service"), reloads and enables it, enables lingering, writes a desktop entry "Kestavine Remote
// - Réglages" that opens the settings page, creates the identity, starts the service and prints
// the PC's ID. Run again, it updates everything in place; pairings, settings and the identity stay.
// uninstall stops and disables the service and removes the unit and the desktop entry; the
// executable and the configuration directory stay.
//
// Both drive the user's manager with "systemctl --user" and lingering with "loginctl", found in
// PATH. There is no firewall step: the host only connects out. Single-threaded commands.
#pragma once

#include <string>
#include <vector>

#include "cmd/host/commands.h"

namespace kr::cmd {

inline constexpr char kServiceName[] = "kestavine-remote-host";
inline constexpr char kUnitName[] = "kestavine-remote-host.service";

int CmdInstall(const std::vector<std::string>& args, Io io);
int CmdUninstall(const std::vector<std::string>& args, Io io);

}  // namespace kr::cmd
