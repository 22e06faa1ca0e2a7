/*
 * Installs and removes the host as a systemd user service. Installation first puts the executable
 * at its fixed path, because the unit and the menu entry both name that path, then registers the
 * unit and starts it only once the identity exists. Lingering, sleep settings and the menu entry
 * merely print a warning or note when they fail, while a failed copy, unit write, enable or start
 * ends the command through Fail. Neither command rolls back, so steps done before a failure stay
 * done.
 */
#include "cmd/host/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ostream>

#include "cmd/host/keep_awake.h"
#include "cmd/host/paths.h"
#include "cmd/host/replace_binary.h"
#include "cmd/host/run_tool.h"
#include "cmd/host/web_assets.h"
#include "internal/base/files.h"
#include "internal/identity/identity.h"

namespace kr::cmd {
namespace {

constexpr char kDescription[] = "Kestavine Remote: remote control of this PC by paired masters.";

int Fail(Io io, const base::Status& err) {
  io.err << "error: " << err.text() << "\n";
  return 1;
}

// A reload concerns the whole user manager and takes no unit name; the other verbs get kUnitName
// appended, so "stop" runs `systemctl --user stop kestavine-remote-host.service`.
base::Status Systemctl(const std::string& verb) {
  if (verb == "daemon-reload") return RunTool({"systemctl", "--user", verb});
  return RunTool({"systemctl", "--user", verb, kUnitName});
}

// An argument of a unit's ExecStart: quoted, with the characters systemd would expand escaped.
std::string UnitArg(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Quotes and backslashes take a backslash, but % and $ are doubled, since systemd expands both
    // even inside quotes: /home/a$b%c becomes "/home/a$$b%%c".
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// An argument of a desktop entry's Exec: quoted as the Exec rules say, each backslash of that
// then escaped again as the rules of a string value say; "%" would start a field code.
std::string ExecArg(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Two backslashes go in front: reading the string value leaves one, which the Exec rules then
    // take as the escape. a$b is written a\\$b.
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    // Three more besides the character itself make four: the string value halves them to two, the
    // Exec quoting to one.
    if (c == '\\') out += "\\\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// A unit or entry line cannot hold a line break; no other control character belongs in a path.
bool HasControl(const std::string& s) {
  // The bytes must be unsigned: as signed chars, those of a letter like é (0xC3 0xA9) would be
  // negative, fall below 0x20 and get the path refused.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string UnitText(const std::string& binary) {
  // With Type=notify, `systemctl start` waits until the process reports that it is ready, so the
  // start in CmdInstall also fails when the service dies before that.
  return std::string("[Unit]\nDescription=") + kDescription +
         "\n\n[Service]\nType=notify\nExecStart=" + UnitArg(binary) +
         " service\nRestart=on-failure\nRestartSec=5\n"
         // The host asks its desktop agents to quit itself; only leftovers get killed.
         "KillMode=mixed\n\n[Install]\nWantedBy=default.target\n";
}

std::string DesktopEntryText(const std::string& binary) {
  return "[Desktop Entry]\nType=Application\nName=Kestavine Remote - Réglages\n"
         "Comment=Kestavine Remote : réglages de ce PC\nExec=" +
         ExecArg(binary) + " settings\nIcon=" + IconPath() +
         "\nTerminal=false\nCategories=Settings;Network;\n";
}

base::Status WriteDesktopEntry(const std::string& binary) {
  const std::string icon(FindWebAsset("logo.png")->content);
  // Both directories come first, so when one cannot be made neither file is written.
  for (const std::string& path : {IconPath(), DesktopEntryPath()}) {
    if (auto err = base::MkdirAll(base::DirName(path), 0755); !err.ok()) return err;
  }
  // The icon precedes the entry that names it, so a new entry does not point at a missing picture.
  if (auto err = base::ReplaceFile(IconPath(), icon); !err.ok()) return err;
  if (auto err = base::ReplaceFile(DesktopEntryPath(), DesktopEntryText(binary)); !err.ok()) {
    return err;
  }
  // Readable by the menu's own process, which need not be ours.
  for (const std::string& path : {IconPath(), DesktopEntryPath()}) ::chmod(path.c_str(), 0644);
  return base::Status::OK();
}

// Any failure of stat counts as absence, a dangling link included.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int CmdInstall(const std::vector<std::string>&, Io io) {
  const std::string dir = ConfigDir();
  if (auto err = base::MkdirAll(dir, 0700); !err.ok()) return Fail(io, err);
  // chmod sets the mode whatever the umask, and also on a directory that already existed with
  // wider permissions.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Fail(io, base::Status::FromErrno("chmod", dir, errno).Wrap("protecting " + dir));
  }
  char self[4096];
  // readlink adds no terminating null, so the string below is built from the length n.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) return Fail(io, base::Status::FromErrno("readlink", "/proc/self/exe", errno));
  const std::string source(self, static_cast<size_t>(n));
  const std::string target = InstalledBinaryPath();
  // Checked before the stop below, so a refusal leaves a running service as it was.
  if (HasControl(target)) {
    return Fail(io, base::Status::Error("install: control character in the path " + target));
  }

  // The running service is stopped so that it does not outlive its executable.
  if (Exists(UnitPath())) (void)Systemctl("stop");
  if (!SamePath(source, target)) {
    if (auto err = ReplaceBinary(source, target); !err.ok()) {
      return Fail(io, err.Wrap("copying to " + target));
    }
  }
  if (auto err = base::MkdirAll(base::DirName(UnitPath()), 0755); !err.ok()) return Fail(io, err);
  if (auto err = base::ReplaceFile(UnitPath(), UnitText(target)); !err.ok()) return Fail(io, err);
  // The reload makes the manager read the rewritten unit; without it, the start below could use
  // the definition loaded earlier.
  for (const char* verb : {"daemon-reload", "enable"}) {
    if (auto err = Systemctl(verb); !err.ok()) return Fail(io, err);
  }
  if (auto err = RunTool({"loginctl", "enable-linger"}); !err.ok()) {
    io.out << "Warning: the service will start only once you log in: " << err.text() << "\n";
  }
  if (auto failures = DisableSleep(); !failures.empty()) {
    io.out << "Warning: sleep could not be fully disabled:";
    for (size_t i = 0; i < failures.size(); i++) io.out << (i ? "; " : " ") << failures[i];
    io.out << "\n";
  }
  if (auto err = WriteDesktopEntry(target); !err.ok()) {
    io.out << "Note: Start menu shortcut not created: " << err.text() << "\n";
  }
  // Created before the start, so that the service finds its key and the ID can be printed below.
  auto id = identity::LoadOrCreate(KeyPath());
  if (!id.ok()) return Fail(io, id.status());
  if (auto err = Systemctl("start"); !err.ok()) {
    return Fail(io, err.Wrap("starting the service"));
  }
  io.out << "Service " << kServiceName
         << " installed and started.\nThis PC's ID: " << identity::FormatID(id->DeviceID())
         << "\nNext: kestavine-remote-host pair\n";
  return 0;
}

int CmdUninstall(const std::vector<std::string>&, Io io) {
  // The unit file alone marks an installation: without it nothing is removed, even if a menu entry
  // is left.
  if (!Exists(UnitPath())) {
    return Fail(io, base::Status::Error(std::string("service ") + kServiceName + " not installed"));
  }
  (void)Systemctl("stop");
  // A refusal returns while the unit file is still there, so uninstall can be run again and pass
  // the check above; the service has been asked to stop by then.
  if (auto err = Systemctl("disable"); !err.ok()) return Fail(io, err);
  if (::remove(UnitPath().c_str()) != 0) {
    return Fail(io, base::Status::FromErrno("remove", UnitPath(), errno));
  }
  (void)Systemctl("daemon-reload");
  (void)::remove(DesktopEntryPath().c_str());
  (void)::remove(IconPath().c_str());
  io.out << "Service removed. Settings and pairings are kept in " << ConfigDir() << ".\n";
  return 0;
}

}  // namespace kr::cmd
