// install and uninstall as the real program runs them, in a home of the test's own, against
// stand-ins for systemctl, loginctl and gsettings on PATH that record their calls and fail on cue.
#include "cmd/host/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cmd/host/replace_binary.h"
#include "internal/base/clock.h"
#include "internal/base/testing/test_dir.h"

namespace kr::cmd {
namespace {

namespace fs = std::filesystem;

// A file that is missing or unreadable gives an empty string and no error, so only the comparison
// with expected content reveals it.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Ran {
  int status = -1;
  std::string out, err;
};

// What every systemctl, loginctl and gsettings call does here: note its arguments, and fail when
// the file "fail" beside it holds that very call.
constexpr char kStandIn[] = R"(#!/bin/sh
dir=$(dirname "$0")
call="$(basename "$0") $*"
echo "$call" >> "$dir/calls"
if grep -qxF "$call" "$dir/fail" 2>/dev/null; then echo "$(basename "$0"): refused" >&2; exit 1; fi
exit 0
)";

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kr::base::testing::FreshTestDir("install");
    home_ = root_ / "home";
    bin_ = root_ / "stand-in";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    // One script serves under three names: it learns from $0 which tool it plays and in which
    // directory "calls" and "fail" lie.
    for (const char* name : {"systemctl", "loginctl", "gsettings"}) {
      std::ofstream(bin_ / name) << kStandIn;
      fs::permissions(bin_ / name, fs::perms::owner_all);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
    ::setenv("ProgramData", (root_ / "data").c_str(), 1);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(root_);
  }

  // The program at `binary` with args, its standard output and error apart.
  Ran RunHost(const std::vector<std::string>& args, const std::string& binary = KR_HOST_BINARY) {
    // Files instead of pipes let the parent wait first and read afterwards; a full pipe would
    // block the child and with it the wait.
    const fs::path out = root_ / "out", err = root_ / "err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
      // execv wants a null-terminated array of non-const pointers but does not modify the strings,
      // hence the casts.
      std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An end by signal is reported the way shells do it, as 128 plus the signal number: signal 11
    // gives 139. A status of 127 means that execv itself failed.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadFile(out),
            ReadFile(err)};
  }

  // The stand-ins' calls since the last look.
  std::vector<std::string> Calls() {
    // Reading also clears the record, so tests call this and drop the result to forget the calls
    // of their preparations. When no tool was called there is no file, and the list is empty.
    std::vector<std::string> calls;
    std::ifstream in(bin_ / "calls");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    fs::remove(bin_ / "calls");
    return calls;
  }
  // Each cue overwrites the last and stays in force until the next one. The script compares whole
  // lines literally, so the cue must be the complete call with all its arguments.
  void FailOn(const std::string& call) { std::ofstream(bin_ / "fail") << call << "\n"; }

  // The locations are spelled out here instead of being taken from the program's own path
  // functions, so a change in those shows up as a failing test.
  fs::path Target() { return home_ / ".local/bin/kestavine-remote-host"; }
  fs::path Unit() { return home_ / ".config/systemd/user/kestavine-remote-host.service"; }
  fs::path Entry() { return home_ / ".local/share/applications/kestavine-remote-settings.desktop"; }
  fs::path ConfigDir() { return root_ / "data" / "KestavineRemote"; }

  // Asks the program itself and cuts the line break at the end of its output.
  std::string ID() {
    Ran id = RunHost({"id"});
    EXPECT_EQ(id.status, 0) << id.err;
    return id.out.substr(0, id.out.size() - 1);
  }

  fs::path root_, home_, bin_;
  std::string old_path_;
};

constexpr char kSleepAc[] =
    "gsettings set org.gnome.settings-daemon.plugins.power sleep-inactive-ac-type nothing";
constexpr char kSleepBattery[] =
    "gsettings set org.gnome.settings-daemon.plugins.power sleep-inactive-battery-type nothing";

// The calls of a first installation, in order. There is no stop, because no unit file exists yet,
// and list-keys is DisableSleep's probe for the GNOME schema ahead of the two settings.
const std::vector<std::string> kFreshInstall = {
    "systemctl --user daemon-reload",
    "systemctl --user enable kestavine-remote-host.service",
    "loginctl enable-linger",
    "gsettings list-keys org.gnome.settings-daemon.plugins.power",
    kSleepAc,
    kSleepBattery,
    "systemctl --user start kestavine-remote-host.service"};

TEST_F(InstallTest, InstallsTheServiceStartsItAndPrintsTheID) {
  Ran r = RunHost({"install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // ID() runs the program once more, before Calls() is read; the exact list below therefore also
  // shows that `id` calls none of the three tools.
  EXPECT_EQ(r.out, "Service kestavine-remote-host installed and started.\nThis PC's ID: " + ID() +
                       "\nNext: kestavine-remote-host pair\n");
  EXPECT_EQ(Calls(), kFreshInstall);

  EXPECT_EQ(ReadFile(Target()), ReadFile(KR_HOST_BINARY));
  EXPECT_TRUE((fs::status(Target()).permissions() & fs::perms::owner_exec) != fs::perms::none);
  // The mask leaves the nine permission bits, which must be exactly 0700.
  EXPECT_EQ(fs::status(ConfigDir()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The path is expected unchanged between its quotes, so this relies on a test directory without
  // a quote, backslash, % or $, which UnitArg would escape.
  EXPECT_EQ(ReadFile(Unit()),
            "[Unit]\nDescription=Kestavine Remote: remote control of this PC by paired masters.\n"
            "\n[Service]\nType=notify\nExecStart=\"" +
                Target().string() +
                "\" service\nRestart=on-failure\nRestartSec=5\nKillMode=mixed\n"
                "\n[Install]\nWantedBy=default.target\n");
  const std::string entry = ReadFile(Entry());
  EXPECT_NE(entry.find("\nName=Kestavine Remote - Réglages\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=\"" + Target().string() + "\" settings\n"), std::string::npos);
  const fs::path icon = home_ / ".local/share/kestavine-remote/logo.png";
  EXPECT_NE(entry.find("\nIcon=" + icon.string() + "\n"), std::string::npos);
  EXPECT_EQ(ReadFile(icon), ReadFile(fs::path(KR_SOURCE_DIR) / "cmd/host/web/logo.png"));
}

TEST_F(InstallTest, InstallingAgainUpdatesInPlaceAndKeepsTheStoredState) {
  ASSERT_EQ(RunHost({"install"}).status, 0);
  // A name is set between the two installations to give the second one something it could lose.
  ASSERT_EQ(RunHost({"name", "Bureau"}).status, 0);
  const std::string id = ID(), store = ReadFile(ConfigDir() / "host.json");
  Calls();

  Ran r = RunHost({"install"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("This PC's ID: " + id + "\n"), std::string::npos);
  // The unit file exists by now, so the run opens with a stop; after that it repeats every call of
  // a first installation.
  std::vector<std::string> expected = {"systemctl --user stop kestavine-remote-host.service"};
  expected.insert(expected.end(), kFreshInstall.begin(), kFreshInstall.end());
  EXPECT_EQ(Calls(), expected);
  EXPECT_EQ(ReadFile(ConfigDir() / "host.json"), store);
}

TEST_F(InstallTest, TheInstalledProgramInstallingItselfCopiesNothing) {
  ASSERT_EQ(RunHost({"install"}).status, 0);
  Calls();
  struct stat before;
  ASSERT_EQ(::stat(Target().c_str(), &before), 0);

  // Running the installed copy makes /proc/self/exe lead to the target, so SamePath holds and
  // ReplaceBinary is skipped.
  Ran r = RunHost({"install"}, Target());
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat after;
  ASSERT_EQ(::stat(Target().c_str(), &after), 0);
  // The same inode shows that the file was not exchanged for another; equal content could not
  // tell.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(Target().string() + ".new"));
  EXPECT_EQ(Calls().back(), "systemctl --user start kestavine-remote-host.service");
}

TEST_F(InstallTest, EachFailureStopsOrWarnsAsItShould) {
  const std::string refused = ": exit status 1: systemctl: refused";
  const std::string started = "Service kestavine-remote-host installed and started.\n";
  struct Case {
    // The call to refuse. In the cases with status 1 it is also the last call expected, as nothing
    // may run after it.
    std::string cue;
    int status;
    // out_has need only occur somewhere in the output, so an empty one matches whatever was
    // printed; err must match in full.
    std::string out_has, err;
  } cases[] = {
      {"systemctl --user daemon-reload", 1, "",
       "error: systemctl --user daemon-reload" + refused + "\n"},
      {"systemctl --user enable kestavine-remote-host.service", 1, "",
       "error: systemctl --user enable kestavine-remote-host.service" + refused + "\n"},
      {"systemctl --user start kestavine-remote-host.service", 1, "",
       "error: starting the service: systemctl --user start kestavine-remote-host.service" +
           refused + "\n"},
      {"loginctl enable-linger", 0,
       "Warning: the service will start only once you log in: loginctl enable-linger: exit "
       "status 1: loginctl: refused\n" +
           started,
       ""},
      {kSleepAc, 0,
       "Warning: sleep could not be fully disabled: " + std::string(kSleepAc) +
           ": exit status 1: gsettings: refused\n" + started,
       ""},
  };
  // The cases share one home. The first already leaves a unit file behind, so later runs begin
  // with a stop, and only the last call is compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cue);
    FailOn(c.cue);
    Ran r = RunHost({"install"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    const auto calls = Calls();
    // A failure ends the installation; a warning lets it go on to the start.
    EXPECT_EQ(calls.empty() ? "" : calls.back(),
              c.status ? c.cue : "systemctl --user start kestavine-remote-host.service");
  }
}

TEST_F(InstallTest, AMenuEntryThatCannotBeWrittenIsOnlyANote) {
  fs::create_directories(home_ / ".local/share");
  // A plain file where a directory is needed makes the step fail even for root, whom permission
  // bits would not stop.
  std::ofstream(home_ / ".local/share/applications") << "in the way";
  Ran r = RunHost({"install"});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind from position 0 can match only at the very start, which makes this a test for a prefix.
  EXPECT_EQ(r.out.rfind("Note: Start menu shortcut not created: ", 0), 0u) << r.out;
  EXPECT_EQ(Calls().back(), "systemctl --user start kestavine-remote-host.service");
}

TEST_F(InstallTest, ACopyThatKeepsFailingStopsTheInstallation) {
  fs::create_directories(home_ / ".local");
  std::ofstream(home_ / ".local/bin") << "in the way";
  Ran r = RunHost({"install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: copying to " + Target().string() + ": ", 0), 0u) << r.err;
  // With no unit file there is no stop, and the copy fails ahead of the first reload, so no tool
  // is called at all.
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

TEST_F(InstallTest, UninstallRemovesTheServiceAndKeepsTheRest) {
  // Three stages follow: nothing installed, a disable that is refused, and a removal that
  // succeeds.
  Ran absent = RunHost({"uninstall"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, "error: service kestavine-remote-host not installed\n");

  ASSERT_EQ(RunHost({"install"}).status, 0);
  Calls();
  FailOn("systemctl --user disable kestavine-remote-host.service");
  Ran refused = RunHost({"uninstall"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "error: systemctl --user disable kestavine-remote-host.service: exit "
            "status 1: systemctl: refused\n");
  // The unit must survive the refusal, since the next uninstall looks for it before doing
  // anything.
  EXPECT_TRUE(fs::exists(Unit()));
  Calls();

  // No call has this text, so it lifts the refusal set above.
  FailOn("nothing");
  Ran r = RunHost({"uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Service removed. Settings and pairings are kept in " + ConfigDir().string() + ".\n");
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"systemctl --user stop kestavine-remote-host.service",
                                      "systemctl --user disable kestavine-remote-host.service",
                                      "systemctl --user daemon-reload"}));
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_FALSE(fs::exists(Entry()));
  // The executable and the key outlast the service, so a later installation finds the same
  // identity.
  EXPECT_TRUE(fs::exists(Target()));
  EXPECT_TRUE(fs::exists(ConfigDir() / "host.key"));
}

// systemd's own reading of the unit, where systemd-analyze can run: it warns on standard error
// about any key or value it would ignore.
TEST_F(InstallTest, TheUnitPassesSystemdAnalyzeVerify) {
  ASSERT_EQ(RunHost({"install"}).status, 0);
  const fs::path runtime = root_ / "runtime";  // where a user manager keeps its state
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // RunHost serves for another program here, given by absolute path because execv does not search
  // PATH.
  Ran r = RunHost({"--user", "verify", Unit().string()}, "/usr/bin/systemd-analyze");
  ::unsetenv("XDG_RUNTIME_DIR");
  // A failure that does not mention the unit means the tool could not do its work, for instance
  // status 127 with no error text where it is absent, and the test is skipped. One that names the
  // unit goes on to fail below.
  if (r.status != 0 && r.err.find(Unit().filename().string()) == std::string::npos) {
    GTEST_SKIP() << "systemd-analyze cannot run here: " << r.err;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// ReplaceBinary's retries, timed by the fake clock: a target that cannot be replaced (a directory
// in the way stands for a file the system keeps locked) is moved aside as ".old", which the next
// replacement removes first.
TEST_F(InstallTest, ATargetThatCannotBeReplacedIsRenamedOld) {
  const fs::path source = root_ / "new-binary", target = root_ / "bin" / "host";
  std::ofstream(source) << "new";
  fs::create_directories(target);
  base::FakeClock clock;
  // Starts as an error, so that the check after the join passes only if ReplaceBinary reported
  // success.
  base::Status result = base::Status::Error("not run");
  // ReplaceBinary waits on the clock between tries, so it needs a thread of its own while this one
  // moves the time.
  std::thread replace([&] { result = ReplaceBinary(source, target, clock); });
  // There is one pause fewer than there are tries, hence the start at 1: four tries would mean
  // three rounds. Waiting for the timer before advancing keeps the threads in step, as time moved
  // too early would not count towards the pause.
  for (int i = 1; i < kReplaceTries; i++) {
    clock.WaitForTimer(kReplaceDelay);
    clock.Advance(kReplaceDelay);
  }
  // result is written by the other thread without a lock and may be read only after this join.
  replace.join();
  EXPECT_TRUE(result.ok()) << result.text();
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_TRUE(fs::is_directory(target.string() + ".old"));

  // The target is now an ordinary file, so the first try must succeed: nobody advances the clock
  // any more, and a pause would not end.
  EXPECT_TRUE(ReplaceBinary(source, target, clock).ok());
  EXPECT_FALSE(fs::exists(target.string() + ".old"));
  // SamePath goes by the file reached and not by the text of the path: a link equals its target,
  // and a missing path equals nothing.
  fs::create_symlink(target, root_ / "link");
  EXPECT_TRUE(SamePath(target, root_ / "link"));
  EXPECT_FALSE(SamePath(target, source));
  EXPECT_FALSE(SamePath(target, root_ / "missing"));
}

}  // namespace
}  // namespace kr::cmd
