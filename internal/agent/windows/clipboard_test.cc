// The clipboard under Wine, with this test's own window playing the other programs.
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/agent/windows/windows.h"
#include "internal/base/clock.h"
#include "internal/base/win32.h"

namespace kr::agent::windows {
namespace {

using namespace std::chrono_literals;

// Another program: writes and reads the clipboard with a window of its own, and hears each of
// its updates.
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

base::Result<std::string> NextChange(Clipboard& c, base::Duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), timeout);
  auto r = c.Changes().Recv(ctx);
  cancel();
  return r;
}

// Copies `text` until the clipboard reports a change (a copy may fall between the clipboard's own
// write and its next look at the sequence number, where it goes unreported); that change.
std::string CopyUntilReported(OtherProgram& other, Clipboard& c, const std::string& text) {
  for (int i = 0; i < 10; i++) {
    other.Copy(text);
    if (auto r = NextChange(c, 2s); r.ok()) return *r;
  }
  return "(nothing reported)";
}

TEST(WindowsClipboard, ReportsTextsOfOtherProgramsButNotItsOwn) {
  OtherProgram other;
  auto clipboard = StartClipboard();
  ASSERT_TRUE(clipboard.ok()) << clipboard.status().text();
  Clipboard& c = **clipboard;

  other.Copy("héllo ✓ 𝄞");
  auto first = NextChange(c, 10s);
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_EQ(*first, "héllo ✓ 𝄞");

  ASSERT_TRUE(c.Set(base::Context::Background(), "from the master").ok());
  other.WaitForText("from the master");
  // Its own write is not reported: the next change is the other program's.
  EXPECT_EQ(CopyUntilReported(other, c, "later"), "later");
}

// Another program holding the clipboard open delays the agent's look and its write; it loses
// neither.
TEST(WindowsClipboard, AClipboardHeldOpenByAnotherProgramDelaysButLosesNothing) {
  OtherProgram other;
  auto clipboard = StartClipboard();
  ASSERT_TRUE(clipboard.ok()) << clipboard.status().text();
  Clipboard& c = **clipboard;

  // The copy is there while the clipboard is still held: Windows moves the sequence number at the
  // copy, so the agent's looks find the clipboard held (Wine moves it only at the close).
  other.CopyAndHold("copied slowly");
  EXPECT_FALSE(NextChange(c, 1500ms).ok()) << "reported while the clipboard was held";
  other.Release();
  auto change = NextChange(c, 10s);
  ASSERT_TRUE(change.ok()) << change.status().text();
  EXPECT_EQ(*change, "copied slowly");

  // The master's text waits until the clipboard is free, then lands.
  other.Hold();
  ASSERT_TRUE(c.Set(base::Context::Background(), "pasted later").ok());
  // Time for the agent's first tries to meet the held clipboard (what it reports meanwhile does
  // not matter here: Wine may count the hold itself as a change).
  (void)NextChange(c, 1500ms);
  other.Release();
  other.WaitForText("pasted later");
}

TEST(WindowsClipboard, TextsOverTheLimitAreNotReported) {
  OtherProgram other;
  auto clipboard = StartClipboard();
  ASSERT_TRUE(clipboard.ok()) << clipboard.status().text();
  Clipboard& c = **clipboard;
  const std::string at_limit(agentproto::kMaxClipboardText, 'a');
  // Two bytes a character in UTF-8: one byte over the limit.
  const std::string over = std::string(agentproto::kMaxClipboardText - 1, 'b') + "é";

  EXPECT_EQ(CopyUntilReported(other, c, at_limit), at_limit);
  other.Copy(over);
  EXPECT_EQ(CopyUntilReported(other, c, "small"), "small");
}

}  // namespace
}  // namespace kr::agent::windows
