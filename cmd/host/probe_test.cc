/*
 * Runs CmdProbe against private X servers and checks its exit status, both output streams and the
 * PNG it leaves. Probe wraps the command with string streams; the fixture supplies an opener that
 * starts the X11 engine with a fake agent and records what was asked of it. The last test runs the
 * built program instead, so the real agent and engine choice take part. Servers are painted one
 * solid colour beforehand, which makes the picture's content easy to check.
 */
#include "cmd/host/probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/big_endian.h"
#include "internal/base/command.h"
#include "internal/desktop/open.h"
#include "internal/desktop/x11_engine.h"
#include "tests/support/picture.h"
#include "tests/support/xvfb.h"

namespace kr::cmd {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out, err;
};

// Keeps standard output and standard error apart, so a test can require that one of them is empty.
// The input stream is empty too.
Outcome Probe(const std::vector<std::string>& args, const desktop::OpenFunc& open) {
  std::ostringstream out, err;
  std::istringstream in;
  const int status = CmdProbe(args, {out, err, in}, open);
  return {status, out.str(), err.str()};
}

std::string ReadAll(const fs::path& p) {
  // Binary mode keeps the PNG's bytes as they are. A missing file reads as an empty string, which
  // the caller's size check catches.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The X11 engine on a server of the test's own, with a fake agent that reports the server's
// screen as monitor "0" (and a second, "side", that the server does not have).
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::path(::testing::TempDir()) /
        (std::string("probe_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Files left by an earlier run would break the check that the probe wrote exactly one file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  // Returns an opener bound to one display. The lambda copies display and size but also holds
  // this, so it must not outlive the fixture.
  desktop::OpenFunc X11On(const std::string& display, const std::string& size) {
    return
        [=, this](const base::Context& ctx, const std::string& name, const std::string& monitor) {
          // Recorded before the engine opens, so a failed opening counts too.
          opened_.push_back({name, monitor});
          desktop::X11Settings s;
          s.agent = {.program = KR_FAKE_AGENT,
                     .env = {{"DISPLAY", display}, {"KR_FAKE_AGENT_SIZE", size}}};
          s.log = base::Logger();
          return desktop::OpenX11(ctx, monitor, s);
        };
  }

  fs::path dir_;
  // The engine name and monitor passed to each opening, in call order.
  std::vector<std::pair<std::string, std::string>> opened_;
};

TEST_F(ProbeTest, SavesTheScreenAsAPngOfTheVideoSize) {
  // Larger than the 1920x1080 limit on purpose, so the test covers scaling: 2560 and 1440 both
  // shrink by 0.75.
  auto xvfb = testing::Xvfb::Start(2560, 1440);
  ASSERT_TRUE(xvfb.ok()) << xvfb.status().text();
  const std::string display = (*xvfb)->Display();
  auto paint = base::RunCommand(base::Context::Background(), {"xsetroot", "-solid", "#3366cc"},
                                {{"DISPLAY", display}});
  // An unpainted screen would only show up later as a wrong colour, so the test stops here.
  ASSERT_TRUE(paint.ok() && paint->exit_status == 0);

  // A name that would end the value and add an element if it were not quoted.
  const fs::path png = dir_ / "shot \" ! fakesink name=\"x.png";
  auto r = Probe({"-engine", "x11", "-o", png.string()}, X11On(display, "2560x1440"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "engine x11, screen 2560x1440, video 1920x1080\n"
            " * monitor 0          \"screen\"                 2560x1440 primary=true\n"
            "   monitor 1          \"side\"                   800x600 primary=false\n"
            "saved " +
                png.string() + "\n");
  // One opening, with the flags handed on as given: -monitor was left out, so the engine gets an
  // empty string.
  EXPECT_EQ(opened_, (std::vector<std::pair<std::string, std::string>>{{"x11", ""}}));
  std::vector<fs::path> files;
  for (const auto& f : fs::directory_iterator(dir_)) files.push_back(f.path());
  // The odd name must come out as this one file. Had the quote ended the value, the picture would
  // have gone to a shorter name or nowhere.
  EXPECT_EQ(files, std::vector<fs::path>{png});

  // A PNG (signature, then the IHDR chunk) of the fitted size.
  const std::string data = ReadAll(png);
  // 24 bytes reach the end of the height: 8 of signature, 4 of chunk length, 4 of chunk type, then
  // width at offset 16 and height at 20, both big-endian.
  ASSERT_GE(data.size(), 24u);
  EXPECT_EQ(data.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(data.substr(12, 4), "IHDR");
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  EXPECT_EQ(base::LoadU32(bytes + 16), 1920u);
  EXPECT_EQ(base::LoadU32(bytes + 20), 1080u);

  // And it shows the screen.
  testing::ExpectColour(png, 1920, 1080, {0x33, 0x66, 0xcc});
}

TEST_F(ProbeTest, Failures) {
  auto xvfb = testing::Xvfb::Start(640, 480);
  ASSERT_TRUE(xvfb.ok()) << xvfb.status().text();
  const auto x11 = X11On((*xvfb)->Display(), "640x480");

  // The rows fail at successive depths, apart from the last: the engine is refused, the engine
  // opens but is no GstSource, the pipeline cannot write its file, and the flags do not parse.
  struct Case {
    std::vector<std::string> args;
    desktop::OpenFunc open;
    std::string err;  // the start of standard error
  } cases[] = {
      {{"-engine", "mutter"}, desktop::Open, "error: desktop: unknown engine mutter\n"},
      {{"-engine", "test", "-monitor", "1"},
       desktop::Open,
       "error: probe is only available with the Linux engines\n"},
      {{"-o", (dir_ / "missing" / "x.png").string()}, x11, "error: capture: exit status "},
      {{"-bogus"}, x11, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    const auto r = Probe(c.args, c.open);
    // A flag error gives 2, from base::ExitStatus; failures after parsing give 1. Reading args[0]
    // requires that no row has an empty list.
    EXPECT_EQ(r.status, c.args[0] == "-bogus" ? 2 : 1) << c.args[0];
    // Tests for a prefix, since the capture error goes on with a status number and the pipeline's
    // output.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // The engine was closed: the agent is gone and the next probe opens its own.
  EXPECT_EQ(Probe({"-o", (dir_ / "ok.png").string()}, x11).status, 0);
}

// The real program with its real agent, as the owner runs it in the desktop session.
TEST(ProbeBinaryTest, TheAgentOfTheSameProgramCapturesTheScreen) {
  auto xvfb = testing::Xvfb::Start(1280, 720);
  ASSERT_TRUE(xvfb.ok()) << xvfb.status().text();
  // Only DISPLAY is named here and no -engine is passed, so the program has to arrive at x11 by
  // itself.
  const std::map<std::string, std::string> env = {{"DISPLAY", (*xvfb)->Display()}};
  auto paint =
      base::RunCommand(base::Context::Background(), {"xsetroot", "-solid", "#3366cc"}, env);
  ASSERT_TRUE(paint.ok() && paint->exit_status == 0);
  const fs::path dir = fs::path(::testing::TempDir()) / "probe_binary";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path png = dir / "screen.png";
  auto run = base::RunCommand(base::Context::Background(),
                              {KR_HOST_BINARY, "probe", "-o", png.string()}, env);
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(run->exit_status, 0) << run->output;
  // The screen is below the limit, so the video size equals it. Searching for the line leaves room
  // for the monitor list in the same output.
  EXPECT_NE(run->output.find("engine x11, screen 1280x720, video 1280x720\n"), std::string::npos)
      << run->output;
  EXPECT_NE(run->output.find("saved " + png.string() + "\n"), std::string::npos) << run->output;
  testing::ExpectColour(png, 1280, 720, {0x33, 0x66, 0xcc});
}

}  // namespace
}  // namespace kr::cmd
