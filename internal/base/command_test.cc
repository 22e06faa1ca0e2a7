#include "internal/base/command.h"

#include <gtest/gtest.h>

#include "internal/base/clock.h"

namespace kr::base {
namespace {

TEST(CommandTest, ExitStatusAndOutput) {
  auto r = RunCommand(Context::Background(),
                      {"sh", "-c", "echo out; echo err >&2; echo $KR_X; exit 3"}, {{"KR_X", "x"}});
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->output, "out\nerr\nx\n");
}

TEST(CommandTest, AMissingProgramIsAnError) {
  auto r = RunCommand(Context::Background(), {"kr-no-such-program"});
  EXPECT_FALSE(r.ok());
}

TEST(CommandTest, TheEndOfTheContextKillsTheChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto child = Child::Start({"sleep", "600"});
  ASSERT_TRUE(child.ok());
  cancel();
  auto r = (*child)->Wait(ctx);
  EXPECT_EQ(r.status().code(), Status::Code::kCanceled);
  EXPECT_EQ(WaitAny(Context::Background(), {&(*child)->Exited()}), 0);
}

}  // namespace
}  // namespace kr::base
