/*
 * Runs commands in-process through Main with string streams, then checks the exit status, the
 * output and the files left on disk. Other tests call the flag parser, the configuration builder,
 * the path functions and the log file directly. The fixture points ProgramData at a fresh
 * directory before each test, so keys, stores and logs land there and are removed afterwards.
 */
#include "cmd/host/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "cmd/host/logfile.h"
#include "cmd/host/paths.h"
#include "cmd/host/run.h"
#include "internal/base/files.h"
#include "internal/base/testing/test_dir.h"

namespace kr::cmd {
namespace {

namespace fs = std::filesystem;

// Environment variables belong to the whole process, so SetUp sets ProgramData again for each
// test; a test may therefore change or unset it.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kr::base::testing::FreshTestDir("cmd");
    fs::create_directories(root_);
    setenv("ProgramData", root_.c_str(), 1);
    // With this variable set, the control socket would be placed under it and not in the
    // configuration directory, where ConfigurationFromFlags expects it.
    unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override { fs::remove_all(root_); }

  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome Run(std::vector<std::string> args) {
    std::ostringstream out, err;
    std::istringstream in;
    // Io holds references, so the three streams must outlive the call. The input stream is empty:
    // a command that reads it meets the end at once.
    const int status = Main(args, {out, err, in});
    return {status, out.str(), err.str()};
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits, so the result compares directly with values such as 0600.
    return st.st_mode & 0777;
  }

  fs::path root_;
};

// Names are matched by exact case, so "Install" fails although "install" is in the Linux table.
// The empty list takes the separate branch in Main for no arguments.
TEST_F(CommandsTest, UsageForMissingAndUnknownWords) {
  const std::vector<std::vector<std::string>> cases = {{},          {"setup"},   {"Install"},
                                                       {"Service"}, {"Version"}, {"bogus", "x"}};
  for (auto& args : cases) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string(kUsage) + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandsTest, Version) {
  auto r = Run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1.0.4\n");
}

// The first run creates the key and the second must load it: a key made anew on each run would
// change the ID.
TEST_F(CommandsTest, IDIsStableAndItsKeyFileIsPrivate) {
  auto first = Run({"id"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(std::regex_match(first.out, std::regex(R"(\d{3} \d{3} \d{3}\n)"))) << first.out;
  auto second = Run({"id"});
  EXPECT_EQ(second.out, first.out);
  const fs::path key = root_ / "KestavineRemote" / "host.key";
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(Mode(key.parent_path()), 0700u);
  EXPECT_NE(base::ReadFile(key)->find("KESTAVINE REMOTE ED25519 PRIVATE KEY DPAPI"),
            std::string::npos);
}

// The unreadable key must survive both commands. Replacing it silently would give the PC another
// ID.
TEST_F(CommandsTest, CorruptKeyFileIsAnErrorAndStays) {
  fs::create_directories(root_ / "KestavineRemote");
  const std::string key = (root_ / "KestavineRemote" / "host.key").string();
  ASSERT_TRUE(base::WriteFile(key, "garbage").ok());
  for (auto cmd : {"id", "run"}) {
    auto r = Run({cmd});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: identity: invalid key file\n");
  }
  EXPECT_EQ(*base::ReadFile(key), "garbage");
}

TEST_F(CommandsTest, RunFlagErrorsAndHelp) {
  auto bad = Run({"run", "-fps", "abc"});
  EXPECT_EQ(bad.status, 2);
  // rfind with position 0 is a prefix test: it gives 0 when the text starts with the string and
  // npos otherwise.
  EXPECT_EQ(bad.err.rfind("invalid value \"abc\" for flag -fps: parse error\nUsage of run:\n", 0),
            0u)
      << bad.err;
  EXPECT_NE(bad.err.find("  -bitrate int\n    \tvideo bitrate in kbit/s (default 6000)\n"),
            std::string::npos);
  auto help = Run({"run", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err.rfind("Usage of run:\n", 0), 0u);
  EXPECT_FALSE(fs::exists(root_ / "KestavineRemote" / "host.key"));  // nothing loaded
}

// The JSON is cut off inside an array, so the parser fails; the last check shows that run did not
// overwrite the file with an empty store.
TEST_F(CommandsTest, CorruptStoreStopsRun) {
  fs::create_directories(root_ / "KestavineRemote");
  const std::string path = (root_ / "KestavineRemote" / "host.json").string();
  ASSERT_TRUE(base::WriteFile(path, "{\"masters\": [").ok());
  auto r = Run({"run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: json: ", 0), 0u) << r.err;
  EXPECT_EQ(*base::ReadFile(path), "{\"masters\": [");
}

TEST_F(CommandsTest, RunMakesALoosenedKeyFileAndDirectoryPrivateAgainWithAWarning) {
  ASSERT_EQ(Run({"id"}).status, 0);
  const fs::path dir = root_ / "KestavineRemote";
  fs::permissions(dir, fs::perms::all);
  // These bits make 0644, and perms::all above makes 0777. The warnings must quote these former
  // modes, while the files themselves end at 0600 and 0700.
  fs::permissions(dir / "host.key", fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read);
  // A store that does not read ends the run right after the start.
  ASSERT_TRUE(base::WriteFile((dir / "host.json").string(), "[").ok());
  auto r = Run({"run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir / "host.key"), 0600u);
  for (const std::string& warning :
       {R"(level=WARN msg="the configuration directory was open to other users: made private" )"
        "path=" + dir.string() + " mode=0777\n",
        R"(level=WARN msg="the key file was open to other users: made private" path=)" +
            (dir / "host.key").string() + " mode=0644\n"}) {
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  }
}

TEST_F(CommandsTest, ConfigurationFromFlags) {
  RunOptions opts;
  std::string output;
  // Covers three ways to write a flag: a value after an equals sign, a value as the next argument,
  // and a bare switch.
  ASSERT_EQ(ParseRunFlags({"-broker=ws://127.0.0.1:9/ws", "-name", "Bureau", "-relay", "-fps", "15",
                           "-max-width", "1280"},
                          opts, &output),
            base::FlagSet::Result::kOk);
  auto cfg = NewHostConfig(opts, base::Logger());
  ASSERT_TRUE(cfg.ok()) << cfg.status().text();
  EXPECT_EQ(cfg->broker_url, "ws://127.0.0.1:9/ws");
  EXPECT_EQ(cfg->name, "Bureau");
  EXPECT_TRUE(cfg->force_relay);
  EXPECT_EQ(cfg->fps, 15);
  EXPECT_EQ(cfg->max_width, 1280);
  // Neither the height nor the bitrate was passed, so both show their defaults.
  EXPECT_EQ(cfg->max_height, 1080);
  EXPECT_EQ(cfg->bitrate_kbps, 6000);
  EXPECT_EQ(cfg->version, "1.0.4");
  EXPECT_EQ(cfg->journal->path(), (root_ / "KestavineRemote" / "sessions.log").string());
  EXPECT_EQ(cfg->store->path(), (root_ / "KestavineRemote" / "host.json").string());
  EXPECT_EQ(cfg->ctl_path, (root_ / "KestavineRemote" / "host.sock").string());

  RunOptions defaults;
  ASSERT_EQ(ParseRunFlags({}, defaults, &output), base::FlagSet::Result::kOk);
  EXPECT_EQ(defaults.broker, kDefaultBrokerURL);
  EXPECT_EQ(std::string(kDefaultBrokerURL).rfind("wss://", 0), 0u);
}

// The steps peel off one source at a time: ProgramData wins over XDG_CONFIG_HOME, which wins over
// HOME with .config added. The folder name also differs, KestavineRemote under ProgramData and
// kestavine-remote elsewhere.
TEST_F(CommandsTest, ConfigDirectoryAndSocketPlaces) {
  EXPECT_EQ(ConfigDir(), (root_ / "KestavineRemote").string());
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(CtlPath(), "/run/user/1000/kestavine-remote-host.sock");
  unsetenv("ProgramData");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(ConfigDir(), "/cfg/kestavine-remote");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/owner", 1);
  EXPECT_EQ(ConfigDir(), "/home/owner/.config/kestavine-remote");
  setenv("ProgramData", "", 1);  // empty counts as unset
  EXPECT_EQ(ConfigDir(), "/home/owner/.config/kestavine-remote");
}

TEST_F(CommandsTest, LogFileRotatesOnlyPastTenMebibytes) {
  const std::string path = (root_ / "KestavineRemote" / "host.log").string();
  fs::create_directories(root_ / "KestavineRemote");
  ASSERT_TRUE(base::WriteFile(path, std::string(kLogRotateSize, 'a')).ok());
  base::Logger log = OpenLog(path);
  EXPECT_FALSE(fs::exists(path + ".1"));  // at the limit, not past it
  log.Info("started");                    // now past it: appended, then rotated
  EXPECT_GT(*base::FileSize(path + ".1"), kLogRotateSize);
  EXPECT_EQ(*base::FileSize(path), 0);

  // One byte past the limit, the file is rotated on opening, before the new line is written. That
  // is why the old generation is exactly kLogRotateSize + 1 bytes and the line stands in the fresh
  // file.
  ASSERT_TRUE(base::WriteFile(path, std::string(kLogRotateSize + 1, 'a')).ok());
  ASSERT_TRUE(base::WriteFile(path + ".1", "older").ok());
  OpenLog(path).Info("started again");
  EXPECT_EQ(*base::FileSize(path + ".1"), kLogRotateSize + 1);  // replaced the older generation
  const std::string fresh = *base::ReadFile(path);
  EXPECT_NE(fresh.find("msg=\"started again\""), std::string::npos);
  EXPECT_EQ(fresh.find("aaaa"), std::string::npos);
  EXPECT_EQ(Mode(path), 0600u);

  // A log that cannot be opened discards lines instead of failing.
  OpenLog((root_ / "KestavineRemote" / "host.log" / "x").string()).Info("lost");
}

// Writers at once through a small limit: every line lands whole, once and in its writer's order
// in one of the two generations.
TEST_F(CommandsTest, LogFileRotatesWhileWrittenKeepingEveryLineWhole) {
  const std::string path = (root_ / "KestavineRemote" / "host.log").string();
  // 100 lines of 50 bytes: the 61st passes the limit, the 39 after it fit in the new file.
  auto file = LogFile::Open(path, /*follow_stderr=*/false, 3000);
  ASSERT_TRUE(file);
  constexpr int kWriters = 4, kLines = 25;
  {
    // The inner scope ends the vector, and each jthread joins as it is destroyed, so the size
    // checks below see every write finished.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&file, w] {
        for (int i = 0; i < kLines; i++) {
          std::string line = "writer=" + std::to_string(w) + " line=" + std::to_string(i) + " ";
          file->Write(line + std::string(49 - line.size(), 'x') + "\n");
        }
      });
    }
  }
  EXPECT_EQ(*base::FileSize(path + ".1"), 61 * 50);
  EXPECT_EQ(*base::FileSize(path), 39 * 50);
  EXPECT_EQ(Mode(path), 0600u);

  // The older generation is read first, so each writer's numbers run on across the rotation.
  std::istringstream both(*base::ReadFile(path + ".1") + *base::ReadFile(path));
  std::vector<int> next(kWriters, 0);
  const std::regex whole(R"(writer=(\d) line=(\d+) x+)");
  for (std::string line; std::getline(both, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole) && line.size() == 49) << line;
    // next[w] is the line number expected from writer w. A repeated, missing or reordered line
    // breaks the match.
    EXPECT_EQ(std::stoi(m[2]), next[std::stoi(m[1])]++) << line;
  }
  // Reaching 25 for each writer shows that no lines were lost at the end either.
  EXPECT_EQ(next, std::vector<int>(kWriters, kLines));
}

// What the libraries print on standard error goes into the current file, counts towards its
// size and follows it into the new file.
TEST_F(CommandsTest, StandardErrorFollowsTheLogFileAcrossRotations) {
  const std::string path = (root_ / "KestavineRemote" / "host.log").string();
  const base::Fd saved(::dup(STDERR_FILENO));
  // Puts the real standard error back even when an ASSERT leaves the test early. It is declared
  // after saved and so is destroyed first, while the saved descriptor is still open.
  struct Restore {
    int fd;
    ~Restore() { ::dup2(fd, STDERR_FILENO); }
  } restore{saved.get()};
  auto file = LogFile::Open(path, /*follow_stderr=*/true, 100);
  ASSERT_TRUE(file);

  // This line is 87 bytes long. The 21 bytes written next bring the file to 108, past the limit of
  // 100, which neither reaches alone; rotation thus depends on counting the library's output.
  const std::string library = "(gst-plugin-scanner): GLib-WARNING: " + std::string(50, '.') + "\n";
  ASSERT_EQ(::write(STDERR_FILENO, library.data(), library.size()), ssize_t(library.size()));
  file->Write("level=INFO msg=first\n");  // passes 100 bytes with what standard error wrote
  // Lands in the new file only if descriptor 2 was pointed at it during the rotation.
  ASSERT_EQ(::write(STDERR_FILENO, "after\n", 6), 6);
  file->Write("level=INFO msg=second\n");
  EXPECT_EQ(*base::ReadFile(path + ".1"), library + "level=INFO msg=first\n");
  EXPECT_EQ(*base::ReadFile(path), "after\nlevel=INFO msg=second\n");
}

}  // namespace
}  // namespace kr::cmd
