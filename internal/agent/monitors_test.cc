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
  const Monitor empty_primary{.id = "1", .name = "X", .w = 0, .h = 0, .primary = true};
  const Monitor fallback{
      .id = "0", .name = "primary", .x = 0, .y = 0, .w = 1600, .h = 900, .primary = true};
  struct Case {
    const char* name;
    std::vector<Monitor> list;
    std::string want;
    Monitor chosen;
  } cases[] = {
      {"by id, at negative coordinates", {left, main}, "0", left},
      {"empty want gives the primary", {left, main}, "", main},
      {"unknown id gives the primary", {left, main}, "7", main},
      {"the last of several primaries", {left, main, also_primary}, "", also_primary},
      {"no primary: the whole screen", {left}, "", fallback},
      {"no monitors at all", {}, "3", fallback},
      {"a primary without width", {left, empty_primary}, "", fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PickMonitor(c.list, c.want, {1600, 900}), c.chosen);
  }
}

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
