/*
 * Checks the choice of the captured monitor and the value read from -monitor options. Both tests
 * are tables: PickMonitor must return the right monitor and also the right list, which grows by
 * one when no listed primary is usable, and MonitorArg must settle on one value from repeated or
 * incomplete options.
 */
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/platform.h"

namespace kr::agent {
namespace {

TEST(PickMonitor, ChoosesByIdThenPrimaryThenTheWholeScreen) {
  const Monitor left{.id = "0", .name = "DP-1", .x = -1280, .y = 0, .w = 1280, .h = 1024};
  const Monitor main{
      .id = "1", .name = "HDMI-1", .x = 0, .y = 0, .w = 1920, .h = 1080, .primary = true};
  const Monitor also_primary{
      .id = "2", .name = "DP-2", .x = 1920, .y = 0, .w = 800, .h = 600, .primary = true};
  const Monitor side{.id = "1", .name = "DP-3", .x = 0, .y = 0, .w = 1920, .h = 1080};
  // Marked primary but of width 0, so it does not count and the whole screen is added.
  const Monitor empty_primary{.id = "1", .name = "X", .w = 0, .h = 0, .primary = true};
  // The ID is a parameter because it is the length of the list before the addition.
  const auto whole_screen = [](const char* id) {
    return Monitor{
        .id = id, .name = "primary", .x = 0, .y = 0, .w = 1600, .h = 900, .primary = true};
  };
  struct Case {
    const char* name;
    std::vector<Monitor> listed;
    std::string want;
    std::vector<Monitor> monitors;
    Monitor chosen;
  } cases[] = {
      {"by id, at negative coordinates", {left, main}, "0", {left, main}, left},
      {"empty want gives the primary", {left, main}, "", {left, main}, main},
      {"unknown id gives the primary", {left, main}, "7", {left, main}, main},
      {"the last of several primaries",
       {left, main, also_primary},
       "",
       {left, main, also_primary},
       also_primary},
      {"no primary: the whole screen, under an ID of its own",
       {left},
       "",
       {left, whole_screen("1")},
       whole_screen("1")},
      {"no primary: the first monitor is still itself",
       {left},
       "0",
       {left, whole_screen("1")},
       left},
      {"no primary: the whole screen asked for by its ID",
       {left, side},
       "2",
       {left, side, whole_screen("2")},
       whole_screen("2")},
      {"no monitors at all", {}, "3", {whole_screen("0")}, whole_screen("0")},
      {"a primary without width",
       {left, empty_primary},
       "",
       {left, empty_primary, whole_screen("2")},
       whole_screen("2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 1600 x 900 is the size of no listed monitor, so the added one cannot be confused with them.
    const MonitorChoice got = PickMonitor(c.listed, c.want, {1600, 900});
    EXPECT_EQ(got.monitors, c.monitors);
    EXPECT_EQ(got.chosen, c.chosen);
  }
}

// An option at the end without a value leaves the earlier 2 in force, the spellings -monitor=3 and
// --monitor are ignored, and a -monitor right after another still takes the value that follows it.
TEST(MonitorArg, TheLastMonitorOptionWins) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"-monitor", "1"}, "1"},
      {{"-monitor", "1", "-monitor", "0"}, "0"},
      {{"-monitor", "2", "-monitor"}, "2"},
      {{"-x", "-monitor=3", "--monitor", "4"}, ""},
      {{"-monitor", "-monitor", "5"}, "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(MonitorArg(c.args), c.want);
}

}  // namespace
}  // namespace kr::agent
