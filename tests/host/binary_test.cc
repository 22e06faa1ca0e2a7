// The real programs as a user runs them: the broker and `kestavine-remote-host run`.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "tests/support/process.h"

namespace kr::testing {
namespace {

namespace fs = std::filesystem;

// Returns the first capture group of the first match, or "" when nothing matches. The output is
// copied into a local because the match results point into the searched string.
std::string Match(LogWaiter& out, const std::string& pattern) {
  std::smatch m;
  const std::string all = out.All();
  return std::regex_search(all, m, std::regex(pattern)) ? m[1].str() : "";
}

TEST(Binaries, HostComesOnlineSurvivesABrokerRestartAndStopsOnSignal) {
  const fs::path dir = fs::temp_directory_path() / ("kr-binaries-" + std::to_string(::getpid()));
  // Process IDs are reused, so a directory of this name may remain from an earlier run.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Shared by both host commands below, which must report the same device ID.
  const std::map<std::string, std::string> env = {{"ProgramData", dir.string()},
                                                  {"XDG_RUNTIME_DIR", dir.string()}};
  const std::string broker_bin = BuildPath("tools/broker/kestavine-remote-broker");
  const std::string host_bin = BuildPath("cmd/host/kestavine-remote-host");

  // Port 0 lets the system pick a free port; the real one is read from the log.
  auto broker =
      std::make_unique<Process>(std::vector<std::string>{broker_bin, "-listen", "127.0.0.1:0"});
  ASSERT_TRUE(broker->Output().WaitFor({"msg=listening"})) << broker->Output().All();
  const std::string addr = Match(broker->Output(), "addr=(127\\.0\\.0\\.1:[0-9]+)");
  ASSERT_FALSE(addr.empty());

  Process id({host_bin, "id"}, env);
  ASSERT_EQ(id.Wait(), 0);
  const std::string grouped = Match(id.Output(), "^([0-9]{3} [0-9]{3} [0-9]{3})\n");
  ASSERT_FALSE(grouped.empty()) << id.Output().All();

  Process host({host_bin, "run", "-broker", "ws://" + addr + "/ws"}, env);
  ASSERT_TRUE(host.Output().WaitFor({"level=INFO msg=online id=\"" + grouped + "\""}))
      << host.Output().All();
  // Nobody is paired in the new directory, so the warning is due exactly once.
  EXPECT_EQ(host.Output().Count({"level=WARN", "no master paired yet"}), 1u);

  broker->Signal(SIGTERM);
  EXPECT_EQ(broker->Wait(), 0);
  ASSERT_TRUE(host.Output().WaitFor({"level=WARN msg=\"broker connection lost\""}));
  // The same address again, since the running host was given its broker URL at the start.
  broker = std::make_unique<Process>(std::vector<std::string>{broker_bin, "-listen", addr});
  // Waits for the second such line; the first is still in the output and would match at once.
  ASSERT_TRUE(host.Output().WaitFor({"msg=online"}, 2)) << host.Output().All();

  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Output().All();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kr::testing
