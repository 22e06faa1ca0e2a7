// The clipboard under Wine, with this test's own window playing the other programs.
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/agent/windows/testing/other_program.h"
#include "internal/agent/windows/windows.h"
#include "internal/base/clock.h"
#include "internal/base/win32.h"

namespace kr::agent::windows {
namespace {

using namespace std::chrono_literals;
using testing::OtherProgram;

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
