// The Windows LocalUI against a stand-in for the message service, which Wine does not have, and
// the system's sender as far as Wine goes.
#include <gtest/gtest.h>

#include "internal/base/chan.h"
#include "internal/host/local_ui.h"

namespace kr::host {
namespace {

using namespace std::chrono_literals;

// Answers each message box with the next planned answer and keeps what it was asked to show.
struct FakeService {
  std::vector<base::Result<int>> answers;
  base::Chan<ConsoleMessage> shown{8};

  ConsoleMessageSender Sender() {
    return [this](const ConsoleMessage& m) -> base::Result<int> {
      shown.TrySend(m);
      base::Result<int> a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
  ConsoleMessage Next() { return *shown.Recv(base::Context::Background()); }
};

TEST(WtsUITest, AnswersAndFailuresOfTheQuestion) {
  const int kNo = 7, kTimedOut = 32000;
  FakeService service;
  service.answers = {6, kNo, kTimedOut, base::Status::Error("send console message: refused")};
  base::FakeClock clock;
  auto ui = NewWtsUI(&clock, service.Sender());
  const std::string text = "« Bureau » demande à prendre le contrôle de ce PC.";

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, 29s + 600ms);
  EXPECT_EQ(*ui->Ask(ctx, "Kestavine Remote", text), true);
  const ConsoleMessage m = service.Next();
  EXPECT_EQ(m.title, "Kestavine Remote");
  EXPECT_EQ(m.text, text);
  EXPECT_EQ(m.style, 0x50024u);
  EXPECT_EQ(m.timeout_seconds, 29);  // the whole seconds left
  EXPECT_TRUE(m.wait);
  cancel();

  EXPECT_EQ(*ui->Ask(base::Context::Background(), "t", "x"), false);
  EXPECT_EQ(service.Next().timeout_seconds, 30);                      // no deadline
  EXPECT_EQ(*ui->Ask(base::Context::Background(), "t", "x"), false);  // nobody answered
  auto failed = ui->Ask(base::Context::Background(), "t", "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().text(), kNoLocalInterface);
}

TEST(WtsUITest, TheBannerShowsWithoutWaiting) {
  FakeService service;
  service.answers = {1};
  auto ui = NewWtsUI(&base::RealClock(), service.Sender());
  auto stop = ui->Banner("Kestavine Remote", "Session en cours : Bureau", [] {});
  const ConsoleMessage m = service.Next();
  EXPECT_EQ(m.text, "Session en cours : Bureau");
  EXPECT_EQ(m.style, 0x40040u);
  EXPECT_EQ(m.timeout_seconds, 10);
  EXPECT_FALSE(m.wait);
  stop();  // nothing to take down
}

// A text with a NUL in it would be cut short: it is not shown.
TEST(WtsUITest, TextsWithANulAreNotSent) {
  auto r = SendConsoleMessage({.title = "t", .text = std::string("a\0b", 3), .timeout_seconds = 1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text(), "host: a message holds a NUL character");
}

}  // namespace
}  // namespace kr::host
