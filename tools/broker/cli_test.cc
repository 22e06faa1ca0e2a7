/*
 * Calls ParseCommandLine directly, without starting a process or a server, and looks at the
 * CommandLine it returns. The cases cover an empty command line, one that sets each flag, and the
 * inputs that end in an exit.
 */
#include "tools/broker/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/files.h"

namespace kr::broker {
namespace {

TEST(CommandLineTest, DefaultsServePlainWebSocketOnLoopback) {
  const CommandLine c = ParseCommandLine({});
  ASSERT_EQ(c.action, CommandLine::Action::kRun);
  EXPECT_EQ(c.config.listen, "127.0.0.1:8443");
  EXPECT_TRUE(c.config.cert_file.empty());
  EXPECT_TRUE(c.config.ice.stun.empty());
  // The flag counts in seconds: its default of 86400 is 24 hours.
  EXPECT_EQ(c.config.ice.ttl, std::chrono::hours(24));
}

TEST(CommandLineTest, ReadsEveryFlag) {
  // The process ID in the name keeps test processes that run at the same time from sharing the
  // file.
  const std::string secret_file = ::testing::TempDir() + "/turn-secret-" + std::to_string(getpid());
  ASSERT_TRUE(base::WriteFile(secret_file, "north-wind\n").ok());
  // The empty item in "stun:a,,stun:b" must vanish from the list, and the newline written to the
  // secret file must not reach turn_secret.
  const CommandLine c =
      ParseCommandLine({"-listen", "127.0.0.1:0", "-cert", "c.pem", "-key", "k.pem", "-stun",
                        "stun:a,,stun:b", "-turn", "turn:c", "-turn-secret-file", secret_file,
                        "-ice-ttl", "600", "-threads", "4", "-rate", "10"});
  ASSERT_EQ(c.action, CommandLine::Action::kRun) << c.output;
  const Config& cfg = c.config;
  EXPECT_EQ(cfg.listen, "127.0.0.1:0");
  EXPECT_EQ(cfg.cert_file, "c.pem");
  EXPECT_EQ(cfg.key_file, "k.pem");
  EXPECT_EQ(cfg.ice.stun, (std::vector<std::string>{"stun:a", "stun:b"}));
  EXPECT_EQ(cfg.ice.turn, (std::vector<std::string>{"turn:c"}));
  EXPECT_EQ(cfg.ice.turn_secret, "north-wind");
  EXPECT_EQ(cfg.ice.ttl, std::chrono::seconds(600));
  EXPECT_EQ(cfg.threads, 4);
  EXPECT_EQ(cfg.rate, 10);
  // There is no flag for the burst; it follows from the rate as 2 × 10.
  EXPECT_EQ(cfg.burst, 20);
}

// Help is the one exit with code 0; each mistake gives 2. Only a fragment of the output is
// compared, so the rest of the wording may change.
TEST(CommandLineTest, ExitsWithUsageOrAClearError) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string want;  // a fragment of the output
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of kestavine-remote-broker:"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"extra"}, 2, "unexpected argument \"extra\""},
      {{"-ice-ttl", "0"}, 2, "must be positive"},
      {{"-turn", "turn:x"}, 2, "-turn needs -turn-secret-file"},
      {{"-turn-secret-file", "/nonexistent/secret"}, 2, "-turn-secret-file: open /nonexistent"},
  };
  for (const Case& c : cases) {
    const CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.action, CommandLine::Action::kExit) << c.args[0];
    EXPECT_EQ(cl.exit_code, c.code) << c.args[0];
    EXPECT_NE(cl.output.find(c.want), std::string::npos) << cl.output;
  }
}

}  // namespace
}  // namespace kr::broker
