// Helpers for the Windows implementations of the base modules: UTF-8 to UTF-16 for the wide
// Win32 calls, and errors from GetLastError worded like our errno ones ("open PATH: access is
// denied"; a missing file or folder gives kNotExist).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/status.h"

namespace kr::base {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

Status FromWin32(std::string_view op, std::string_view path, DWORD err);

// Owns a kernel object handle (process, thread, file), which it closes when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { Close(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  void Close() {
    if (h_ != nullptr) ::CloseHandle(std::exchange(h_, nullptr));
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace kr::base
