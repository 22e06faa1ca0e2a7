/*
 * Starts a helper program, and cmd once, to check how command lines, environments, outputs and
 * exit codes cross into a Windows child process and back. The helper prints what it received, so
 * the tests of arguments and variables compare its text with what was sent.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/base/command.h"
#include "internal/base/win32.h"

namespace kr::base {
namespace {

// The helper program, built beside this test.
std::string Helper() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string path = Utf8(std::wstring_view(self, n));
  // The + 1 keeps the backslash; with none in the path, npos + 1 wraps to 0 and leaves the bare
  // file name.
  return path.substr(0, path.find_last_of('\\') + 1) + "command_test_helper.exe";
}

TEST(CommandTest, ExitStatusAndBothOutputs) {
  // The helper flushes its standard output before it writes the error line, which fixes the order
  // of the two in the shared pipe.
  auto r = RunCommand(Context::Background(), {Helper(), "exit", "3"});
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->output, "out\r\nerr\r\n");  // the C runtime's text mode writes CR LF
}

// Each argument reaches the program as it was given, whatever blanks, quotes and backslashes it
// holds: nothing in an argument can add another.
TEST(CommandTest, ArgumentsArriveExactly) {
  // The hard cases are backslashes next to quotes. For a backslash and a quote, the quoting writes
  // 2 * 1 + 1 = 3 backslashes and then the quote; in "trailing space\" the last backslash is
  // doubled before the closing quote, while a\b holds no blank or quote and goes through unquoted.
  const std::vector<std::string> args = {"plain",
                                         "two words",
                                         "",
                                         "\"quoted\"",
                                         "a\\b",
                                         "trailing\\",
                                         "trailing space\\",
                                         "\\\"",
                                         "x\\\\\"y",
                                         "tab\there",
                                         "\" & echo injected",
                                         "ünïcode"};
  std::vector<std::string> argv = {Helper(), "args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(Context::Background(), argv);
  ASSERT_TRUE(r.ok()) << r.status().text();
  std::string want;
  for (const std::string& a : args) want += "[" + a + "]\r\n";
  EXPECT_EQ(r->output, want);
}

TEST(CommandTest, TheEnvironmentIsOursWithTheGivenVariablesAdded) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KR_FROM_PARENT", L"parent"));
  auto inherited = RunCommand(Context::Background(), {Helper(), "env", "KR_FROM_PARENT"});
  ASSERT_TRUE(inherited.ok()) << inherited.status().text();
  EXPECT_EQ(inherited->output, "parent\r\n");
  // Names compare without case, as Windows' do: the given value replaces ours.
  auto replaced = RunCommand(Context::Background(), {Helper(), "env", "KR_FROM_PARENT"},
                             {{"kr_from_parent", "given"}});
  ASSERT_TRUE(replaced.ok()) << replaced.status().text();
  EXPECT_EQ(replaced->output, "given\r\n");
  ::SetEnvironmentVariableW(L"KR_FROM_PARENT", nullptr);
}

TEST(CommandTest, ProgramsAreLookedUpInThePath) {
  // The name has no folder and no extension, so Windows adds ".exe" and searches for it.
  auto r = RunCommand(Context::Background(), {"cmd", "/c", "exit 7"});
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(r->exit_status, 7);
}

TEST(CommandTest, AMissingProgramIsAnError) {
  auto r = RunCommand(Context::Background(), {"kr-no-such-program"});
  ASSERT_FALSE(r.ok());
  // A search with rfind from position 0 can match only at the start, so the system's own reason
  // after the prefix is left open.
  EXPECT_EQ(r.status().text().rfind("start kr-no-such-program: ", 0), 0u) << r.status().text();
  EXPECT_FALSE(RunCommand(Context::Background(), {"bad\"name"}).ok());
}

TEST(CommandTest, TheEndOfTheContextKillsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto child = Child::Start({Helper(), "sleep"});
  ASSERT_TRUE(child.ok()) << child.status().text();
  cancel();
  auto r = (*child)->Wait(ctx);
  EXPECT_EQ(r.status().code(), Status::Code::kCanceled);
  EXPECT_EQ(WaitAny(Context::Background(), {&(*child)->Exited()}), 0);
}

}  // namespace
}  // namespace kr::base
