// The desktop that receives input, followed by the agent's main loop: the user's ("Default"), or
// the secure one of the lock screen, sign-in and elevation prompts ("Winlogon"). The main loop's
// thread owns no window (the clipboard's lives on a thread of its own), so it may move between
// them.
#include <windows.h>

#include <memory>

#include "internal/agent/windows/windows.h"
#include "internal/base/win32.h"

namespace kr::agent::windows {
namespace {

using base::Status;

std::string DesktopName(HDESK desk) {
  wchar_t name[128] = {};
  if (!GetUserObjectInformationW(desk, UOI_NAME, name, sizeof name, nullptr)) return "";
  return base::Utf8(std::wstring_view(name, wcsnlen(name, std::size(name))));
}

// The desktop the calling thread is attached to, once Sync has attached it.
class InputDesktop {
 public:
  InputDesktop() = default;
  InputDesktop(const InputDesktop&) = delete;
  InputDesktop& operator=(const InputDesktop&) = delete;
  ~InputDesktop() {
    if (handle_ != nullptr) CloseDesktop(handle_);
  }

  // Attaches the calling thread to the input desktop unless it is already there: true when it
  // moved.
  base::Result<bool> Sync() {
    HDESK desk = OpenInputDesktop(0, FALSE, MAXIMUM_ALLOWED);
    if (desk == nullptr) return base::FromWin32("open", "input desktop", GetLastError());
    std::string name = DesktopName(desk);
    if (handle_ != nullptr && name == name_) {
      CloseDesktop(desk);
      return false;
    }
    if (!SetThreadDesktop(desk)) {
      const DWORD err = GetLastError();
      CloseDesktop(desk);
      return base::FromWin32("attach to desktop", name, err);
    }
    if (handle_ != nullptr) CloseDesktop(handle_);
    handle_ = desk;
    name_ = std::move(name);
    return true;
  }

  const std::string& name() const { return name_; }

 private:
  HDESK handle_ = nullptr;
  std::string name_;
};

}  // namespace

Status AttachWindowStation() {
  HWINSTA station = OpenWindowStationW(L"WinSta0", FALSE, MAXIMUM_ALLOWED);
  if (station == nullptr) return base::FromWin32("open", "window station WinSta0", GetLastError());
  if (!SetProcessWindowStation(station)) {
    const DWORD err = GetLastError();
    CloseWindowStation(station);
    return base::FromWin32("attach to", "window station WinSta0", err);
  }
  return Status::OK();
}

base::Result<Desktop> AttachDesktop() {
  auto input_desktop = std::make_shared<InputDesktop>();
  if (auto attached = input_desktop->Sync(); !attached.ok()) return attached.status();
  Desktop d{.name = input_desktop->name(), .screen = NewScreen(), .input = NewInput()};
  d.follow = [input_desktop]() -> std::optional<std::string> {
    auto moved = input_desktop->Sync();
    if (!moved.ok() || !*moved) return std::nullopt;
    return input_desktop->name();
  };
  d.lock = [] {
    if (LockWorkStation()) return Status::OK();
    return base::FromWin32("lock", "workstation", GetLastError());
  };
  return d;
}

}  // namespace kr::agent::windows
