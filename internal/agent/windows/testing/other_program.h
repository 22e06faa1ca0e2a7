// Another program on the clipboard, for tests: writes and reads it with a window of its own.
// The window lives on the thread that made the OtherProgram, which must be the one that uses it.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/base/win32.h"

namespace kr::agent::windows::testing {

class OtherProgram {
 public:
  OtherProgram() {
    window_ = CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                              nullptr);
    EXPECT_NE(window_, nullptr);
    EXPECT_TRUE(AddClipboardFormatListener(window_));
  }
  ~OtherProgram() {
    RemoveClipboardFormatListener(window_);
    DestroyWindow(window_);
  }

  void Copy(const std::string& text) {
    CopyAndHold(text);
    Release();
  }

  // Copies and keeps the clipboard open, as a slow program does, until Release.
  void CopyAndHold(const std::string& text) {
    Hold();
    EmptyClipboard();
    const std::wstring w = base::Wide(text);
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
    memcpy(GlobalLock(mem), w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(mem);
    EXPECT_NE(SetClipboardData(CF_UNICODETEXT, mem), nullptr);
  }
  void Hold() { ASSERT_TRUE(OpenClipboard(window_)); }
  void Release() { CloseClipboard(); }

  std::string Paste() {
    if (!OpenClipboard(window_)) return "";
    std::string text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
      text = base::Utf8(static_cast<const wchar_t*>(GlobalLock(data)));
      GlobalUnlock(data);
    }
    CloseClipboard();
    return text;
  }

  // Waits (10 s at most) for the clipboard to hold text.
  void WaitForText(const std::string& text) {
    const ULONGLONG end = GetTickCount64() + 10000;
    while (Paste() != text && GetTickCount64() < end) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_ALLINPUT);
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    }
    ASSERT_EQ(Paste(), text);
  }

 private:
  HWND window_ = nullptr;
};

}  // namespace kr::agent::windows::testing
