/*
 * These tests run command lines through a small set of one string, one integer and one boolean
 * flag. They check the variables written and the arguments left over, then the exact error and
 * help texts, and last the exit status with what is printed. Each parse gets a new RunFlags, so no
 * value carries over from another.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kr::base {
namespace {

// The set holds pointers to the fields beside it, so a copy of this struct would still write into
// the original.
struct RunFlags {
  std::string broker;
  int fps = 0;
  bool relay = false;
  FlagSet set{"run"};
  RunFlags() {
    set.String("broker", &broker, "wss://broker.example/ws", "broker URL");
    set.Int("fps", &fps, 30, "maximum frame rate");
    set.Bool("relay", &relay, false, "only use the TURN relay (tests)");
  }
};

TEST(FlagSet, AcceptedForms) {
  RunFlags f;
  std::string out;
  // Parsing stops at "rest", so the second -fps stays an argument and fps keeps 5.
  ASSERT_EQ(f.set.Parse({"-fps", "5", "--broker=ws://x/ws", "-relay", "rest", "-fps", "9"}, &out),
            FlagSet::Result::kOk);
  EXPECT_EQ(f.fps, 5);
  EXPECT_EQ(f.broker, "ws://x/ws");
  EXPECT_TRUE(f.relay);
  EXPECT_EQ(f.set.Args(), (std::vector<std::string>{"rest", "-fps", "9"}));

  RunFlags g;
  // The "--" is dropped, and "-x" after it is not looked up as a flag.
  ASSERT_EQ(g.set.Parse({"-fps=0x10", "-relay=false", "--", "-x"}, &out), FlagSet::Result::kOk);
  EXPECT_EQ(g.fps, 16);
  EXPECT_FALSE(g.relay);
  EXPECT_EQ(g.set.Args(), std::vector<std::string>{"-x"});
}

TEST(FlagSet, ErrorsCarryMessageThenUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-fps", "abc"}, "invalid value \"abc\" for flag -fps: parse error"},
      {{"-fps", "99999999999"}, "invalid value \"99999999999\" for flag -fps: value out of range"},
      {{"-fps"}, "flag needs an argument: -fps"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-relay=maybe"}, "invalid boolean value \"maybe\" for -relay: parse error"},
  };
  for (auto& [args, msg] : cases) {
    RunFlags f;
    std::string out;
    EXPECT_EQ(f.set.Parse(args, &out), FlagSet::Result::kError) << msg;
    // Usage prints the registered defaults and not the current values, so it reads the same after
    // a failed parse.
    EXPECT_EQ(out, msg + "\n" + f.set.Usage());
  }
}

TEST(FlagSet, HelpListsFlagsSortedWithDefaults) {
  RunFlags f;
  std::string out;
  EXPECT_EQ(f.set.Parse({"-h"}, &out), FlagSet::Result::kHelp);
  EXPECT_EQ(out,
            "Usage of run:\n"
            "  -broker string\n"
            "    \tbroker URL (default \"wss://broker.example/ws\")\n"
            "  -fps int\n"
            "    \tmaximum frame rate (default 30)\n"
            "  -relay\n"
            "    \tonly use the TURN relay (tests)\n");
}

TEST(FlagSet, AParseThatEndsTheProgramPrintsItsOutputAndGivesTheExitStatus) {
  for (const auto& [args, want] :
       std::vector<std::pair<std::vector<std::string>, int>>{{{"-h"}, 0}, {{"-fps", "x"}, 2}}) {
    RunFlags f;
    std::string out;
    std::ostringstream err;
    // ExitStatus takes out by reference and its body starts after Parse has returned, so it sees
    // the filled text although both stand in one call.
    EXPECT_EQ(ExitStatus(f.set.Parse(args, &out), out, err), want) << args[0];
    EXPECT_EQ(err.str(), out);
  }
  RunFlags f;
  std::string out;
  std::ostringstream err;
  EXPECT_EQ(ExitStatus(f.set.Parse({"-fps", "5"}, &out), out, err), std::nullopt);
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace kr::base
