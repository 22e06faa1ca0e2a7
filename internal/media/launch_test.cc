/*
 * Checks the cutting and quoting on plain strings first, then runs real pipelines to see that a
 * quoted path arrives intact and that an ended context stops the process. The run tests need
 * gst-launch-1.0 and the elements they name.
 */
#include "internal/media/launch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kr::media {
namespace {

namespace fs = std::filesystem;

TEST(LaunchTest, SplitsAtRunsOfWhiteSpaceAndKeepsQuotedValuesWhole) {
  struct Case {
    std::string pipeline;
    std::vector<std::string> args;
  } cases[] = {
      {"a ! b", {"a", "!", "b"}},
      {"  a \t!\n\n b  ", {"a", "!", "b"}},
      {"", {}},
      {"x=\"p  q\tr\" ! y", {"x=\"p  q\tr\"", "!", "y"}},
      {"x=\"a \\\" ! b\" c", {"x=\"a \\\" ! b\"", "c"}},  // an escaped quote stays inside
      {"x=\"a\\\\\" b", {"x=\"a\\\\\"", "b"}},            // an escaped backslash ends nothing
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = {"gst-launch-1.0", "-q"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Launch(base::Context::Background(), c.pipeline).argv, want) << c.pipeline;
  }
}

TEST(LaunchTest, QuotesQuotesAndBackslashes) {
  EXPECT_EQ(LaunchQuote("plain"), "\"plain\"");
  // The quote and the backslash each gain a backslash in front, while the space stays as it is.
  EXPECT_EQ(LaunchQuote("a\"b\\c d"), "\"a\\\"b\\\\c d\"");
  EXPECT_EQ(LaunchQuote(""), "\"\"");
}

// A value the parser could misread: the real gst-launch-1.0 must write exactly this file and
// nothing else.
TEST(LaunchTest, AQuotedPathReachesTheElementUnchanged) {
  const fs::path dir = fs::path(::testing::TempDir()) / "launch_test";
  // Files left by an earlier run would make the is_empty check below fail.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Unescaped, the second name would close the value at its own quote and add another element to
  // the pipeline.
  const std::string names[] = {
      "a  b\tc.png",       "q\" ! fakesink location=\"evil.png",
      "back\\slash\\.png", "semi;colon, comma=x.png",
      "new\nline.png",
  };
  for (const std::string& name : names) {
    const fs::path path = dir / name;
    auto cmd = Launch(base::Context::Background(),
                      "videotestsrc num-buffers=1 ! video/x-raw,width=32,height=16 ! pngenc ! "
                      "filesink location=" +
                          LaunchQuote(path.string()));
    auto run = cmd.Run();
    ASSERT_TRUE(run.ok()) << run.status().text();
    EXPECT_EQ(run->exit_status, 0) << name << ": " << run->output;
    EXPECT_TRUE(fs::is_regular_file(path)) << name;
    fs::remove(path);
    // The expected file is already removed, so anything found here was written under another name.
    EXPECT_TRUE(fs::is_empty(dir)) << name << " wrote another file";
  }
}

TEST(LaunchTest, TheProcessIsKilledWhenTheContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before Run, since this live source has no buffer limit and the pipeline would not
  // end by itself.
  cancel();
  auto run = Launch(ctx, "videotestsrc is-live=true ! fakesink").Run();
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.status().code(), base::Status::Code::kCanceled);
}

}  // namespace
}  // namespace kr::media
