/*
 * Checks the time-out arithmetic on a fake clock, and the zenity LocalUI against small shell
 * scripts run in zenity's place. The scripts' exit statuses stand for the person's answers, and
 * the files they write show which arguments and environment they were given. DISPLAY belongs to
 * the whole process, so the fixture sets it again before each zenity test, whatever the previous
 * one removed.
 */
#include "internal/host/local_ui.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>
#include <fstream>
#include <thread>

#include "internal/base/files.h"

namespace kr::host {
namespace {

using namespace std::chrono_literals;

TEST(LocalUITest, AskTimeoutFollowsTheDeadline) {
  base::FakeClock clock;
  EXPECT_EQ(AskTimeoutSeconds(base::Context::Background(), clock), 30);
  struct Case {
    base::Duration left;
    int want;
  } cases[] = {{30s, 30}, {29s + 600ms, 29}, {400ms, 1}, {0s, 1}};
  for (const Case& c : cases) {
    // The fake clock stands still, so exactly c.left remains when the time-out is computed.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, c.left);
    EXPECT_EQ(AskTimeoutSeconds(ctx, clock), c.want);
    cancel();
  }
}

// A stand-in for zenity that exits with the status in its first answer file and prints what the
// display would say.
class ZenityUITest : public ::testing::Test {
 protected:
  // OwnDisplay only looks for a non-empty DISPLAY; the scripts never open it.
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/zenity-" + std::to_string(::getpid());
    ASSERT_TRUE(base::MkdirAll(dir_, 0700).ok());
    ::setenv("DISPLAY", ":404", 1);
  }
  // The path is the same each time, so a new script replaces the last one, also for a UI made
  // earlier. Mode 0700 lets it be run.
  std::string Fake(const std::string& body) {
    const std::string path = dir_ + "/zenity";
    EXPECT_TRUE(base::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0700, false).ok());
    return path;
  }
  std::string dir_;
};

// Status 1 means either No or a display that could not be opened; only the words in the output
// tell them apart. An unknown status such as 255 is an error, not a No.
TEST_F(ZenityUITest, ExitStatusesMapToAnswers) {
  struct Case {
    std::string script;
    bool ok;
    bool yes;
  } cases[] = {
      {"exit 0", true, true},
      {"exit 1", true, false},
      {"exit 5", true, false},  // the box timed out
      {"echo 'cannot open display: :404' >&2; exit 1", false, false},
      {"exit 255", false, false},
  };
  for (const Case& c : cases) {
    auto ui = NewZenityUI(Fake(c.script));
    auto r = ui->Ask(base::Context::Background(), "Kestavine Remote", "« m » demande");
    ASSERT_EQ(r.ok(), c.ok) << c.script;
    if (c.ok) {
      EXPECT_EQ(*r, c.yes) << c.script;
    } else {
      EXPECT_EQ(r.status().text(), kNoLocalInterface);
    }
  }
}

TEST_F(ZenityUITest, TheQuestionShowsTheTextAsWrittenWithTheTimeOut) {
  // Prints one argument per line, which shows that the text arrives whole and that no shell
  // expands $(y).
  auto ui = NewZenityUI(Fake("printf '%s\\n' \"$@\" > " + dir_ + "/args"));
  ASSERT_TRUE(ui->Ask(base::Context::Background(), "T", "<b>x</b> $(y)").ok());
  EXPECT_EQ(*base::ReadFile(dir_ + "/args"),
            "--question\n--no-markup\n--title\nT\n--text\n<b>x</b> $(y)\n--timeout\n30\n");
}

// A host that stops, or an owner who revokes the master, must not wait for the person at the
// PC: the question goes away with the session.
TEST_F(ZenityUITest, AQuestionEndsWhenItsCallerGivesUp) {
  // Opening a FIFO waits for the other end, so the caller is cancelled only once the script is
  // running. A plain file could be read too early.
  const std::string shown = dir_ + "/shown";
  ::unlink(shown.c_str());
  ASSERT_EQ(::mkfifo(shown.c_str(), 0600), 0);
  // With exec, sleep takes the place of the shell, so killing the child ends it and leaves no
  // process behind.
  auto ui = NewZenityUI(Fake("echo up > " + shown + "; exec sleep 600"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([&] {
    std::ifstream(shown).get();  // the box is up
    cancel();
  });
  auto r = ui->Ask(ctx, "T", "x");
  stopper.join();
  // Giving up is reported as an error, so it cannot be taken for the person's No.
  EXPECT_EQ(r.status().text(), kNoLocalInterface);
}

TEST_F(ZenityUITest, TheBoxShowsOnTheDisplayTheFinderGivesEachTime) {
  // A service has no display of its own: the person's is looked up at each question.
  ::unsetenv("DISPLAY");
  std::map<std::string, std::string> found = {{"DISPLAY", ":7"}, {"XAUTHORITY", "/run/x/auth"}};
  auto ui =
      NewZenityUI(Fake("echo \"$DISPLAY $XAUTHORITY\" > " + dir_ + "/env"), &base::RealClock(),
                  [&]() -> base::Result<std::map<std::string, std::string>> { return found; });
  ASSERT_TRUE(ui->Ask(base::Context::Background(), "T", "x").ok());
  EXPECT_EQ(*base::ReadFile(dir_ + "/env"), ":7 /run/x/auth\n");
  found["DISPLAY"] = ":8";
  ASSERT_TRUE(ui->Ask(base::Context::Background(), "T", "x").ok());
  EXPECT_EQ(*base::ReadFile(dir_ + "/env"), ":8 /run/x/auth\n");

  // The script would answer Yes, so the error shows that it was not run. The finder's own error
  // text is replaced by kNoLocalInterface.
  auto nobody = NewZenityUI(Fake("exit 0"), &base::RealClock(), [] {
    return base::Result<std::map<std::string, std::string>>(
        base::Status::Error("desktop: no supported graphical session"));
  });
  EXPECT_EQ(nobody->Ask(base::Context::Background(), "T", "x").status().text(), kNoLocalInterface);
}

TEST_F(ZenityUITest, NoDisplayMeansNobodyToAsk) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto ui = NewZenityUI(Fake("exit 0"));
  auto r = ui->Ask(base::Context::Background(), "T", "x");
  EXPECT_EQ(r.status().text(), kNoLocalInterface);
}

}  // namespace
}  // namespace kr::host
