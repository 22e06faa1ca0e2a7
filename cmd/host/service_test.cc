// The service as systemd runs it: the real program with a notification socket of the test's
// own, against the real broker on loopback, with a system bus of the test's own where
// python3-dbusmock plays logind; what it says is read from its host.log. A stand-in gsettings
// keeps the machine's desktop settings out of reach.
#include "cmd/host/service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "cmd/host/logfile.h"
#include "internal/base/fd.h"
#include "internal/base/testing/test_dir.h"
#include "tests/support/file_text.h"
#include "tests/support/process.h"
#include "tests/support/system_bus.h"

namespace kr::cmd {
namespace {

namespace fs = std::filesystem;
using kr::testing::BuildPath;
using kr::testing::Process;

// Every wait here ends on an event; the minute is a guard against a hung test.
constexpr int kGuardMs = 60'000;

// The datagram socket that systemd gives a Type=notify service as $NOTIFY_SOCKET.
class NotifySocket {
 public:
  // Binds in the constructor, so the address exists before a service is started with it; messages
  // then queue in the socket until Next reads them. The path must fit in sun_path together with
  // its terminating zero.
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = base::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  const fs::path& path() const { return path_; }
  // The next message, or "" when none came.
  std::string Next() {
    // A timeout (0) and a poll error (-1) both end as "", which fails the caller's comparison
    // instead of hanging the test. One recv takes one whole datagram, so two notifications are
    // never joined in one result.
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, kGuardMs) != 1) return "";
    char buf[512];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  fs::path path_;
  base::Fd fd_;
};

using kr::testing::WaitForFileText;

std::string ReadFile(const fs::path& p) { return kr::testing::ReadText(p); }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kr::base::testing::FreshTestDir("service");
    fs::create_directories(root_ / "stand-in");
    log_ = root_ / "KestavineRemote" / "host.log";
    // The script appends its arguments to "calls" in its own directory and prints nothing on
    // standard output. The stream is a temporary, closed at the end of this statement; the script
    // must be completely written and closed before the service executes it.
    std::ofstream(root_ / "stand-in" / "gsettings")
        << "#!/bin/sh\necho \"gsettings $*\" >> \"$(dirname \"$0\")/calls\"\n";
    fs::permissions(root_ / "stand-in" / "gsettings", fs::perms::owner_all);
    bus_ = std::make_unique<kr::testing::SystemBus>(root_ / "bus");
  }
  void TearDown() override {
    // The bus goes first because its files live under root_, which the next line deletes.
    bus_.reset();
    fs::remove_all(root_);
  }

  // Gives the reply as printed text, so tests compare the whole list, punctuation and type marks
  // included.
  std::string Inhibitors() {
    return bus_->CallLogind("org.freedesktop.login1.Manager.ListInhibitors");
  }

  void StartBroker() {
    // Port 0 lets the kernel choose a free port, so parallel runs do not collide. The port chosen
    // is known only from the broker's own output, hence the wait for "msg=listening" before
    // searching for "addr=".
    broker_ = std::make_unique<Process>(std::vector<std::string>{
        BuildPath("tools/broker/kestavine-remote-broker"), "-listen", "127.0.0.1:0"});
    ASSERT_TRUE(broker_->Output().WaitFor({"msg=listening"})) << broker_->Output().All();
    std::smatch m;
    // The match results point into the searched string, so the output is kept in a variable that
    // outlives m.
    const std::string all = broker_->Output().All();
    ASSERT_TRUE(std::regex_search(all, m, std::regex("addr=(127\\.0\\.0\\.1:[0-9]+)")));
    broker_url_ = "ws://" + m[1].str() + "/ws";
  }

  std::unique_ptr<Process> StartService(const NotifySocket& notify) {
    return std::make_unique<Process>(
        std::vector<std::string>{BuildPath("cmd/host/kestavine-remote-host"), "service", "-broker",
                                 broker_url_},
        std::map<std::string, std::string>{
            {"ProgramData", root_.string()},
            {"XDG_RUNTIME_DIR", root_.string()},
            {"NOTIFY_SOCKET", notify.path().string()},
            {"DBUS_SYSTEM_BUS_ADDRESS", bus_->Address()},
            {"PATH", (root_ / "stand-in").string() + ":" + std::getenv("PATH")}});
  }

  fs::path root_, log_;
  std::unique_ptr<kr::testing::SystemBus> bus_;
  std::unique_ptr<Process> broker_;
  std::string broker_url_;
};

TEST_F(ServiceTest, RotatesItsLogReportsReadyKeepsThePCAwakeAndStopsOnSigterm) {
  StartBroker();
  bus_->StartLogind();
  fs::create_directories(log_.parent_path());
  // One byte above the limit makes the file due for rotation at start. The old content must then
  // turn up in "host.log.1" with exactly this size.
  std::ofstream(log_) << std::string(kLogRotateSize + 1, 'x');
  NotifySocket notify(root_ / "notify");

  auto service = StartService(notify);
  // Next blocks until the service reports ready. The two checks after it do not wait, so they also
  // demand that rotation and the "service started" line come before READY=1.
  EXPECT_EQ(notify.Next(), "READY=1");
  EXPECT_EQ(fs::file_size(fs::path(log_.string() + ".1")), uint64_t(kLogRotateSize + 1));
  EXPECT_NE(ReadFile(log_).find("level=INFO msg=\"service started\""), std::string::npos);
  // Going online takes a round trip to the broker and may follow READY=1, so this line is waited
  // for. The log checks below read the file once and rely on their lines being there by then.
  ASSERT_TRUE(WaitForFileText(log_, "msg=online")) << ReadFile(log_);
  EXPECT_NE(ReadFile(log_).find("level=WARN msg=\"no master paired yet"), std::string::npos);
  EXPECT_NE(ReadFile(log_).find("level=INFO msg=\"system kept awake while the service runs\""),
            std::string::npos);
  EXPECT_NE(ReadFile(log_).find("level=INFO msg=\"sleep disabled in every power plan\""),
            std::string::npos);
  EXPECT_EQ(ReadFile(root_ / "stand-in" / "calls"),
            "gsettings list-keys org.gnome.settings-daemon.plugins.power\n"
            "gsettings set org.gnome.settings-daemon.plugins.power sleep-inactive-ac-type "
            "nothing\n"
            "gsettings set org.gnome.settings-daemon.plugins.power sleep-inactive-battery-type "
            "nothing\n");
  // Each entry holds what is blocked, who asks, why, the mode, and a user and process ID. The mock
  // reports constants for the last two, so the whole reply can be compared.
  EXPECT_EQ(Inhibitors(),
            "([('sleep:idle', 'Kestavine Remote', 'Kestavine Remote: this PC must stay reachable "
            "by its masters', 'block', uint32 1000, uint32 123456)],)\n");

  // Taken before the signal, so the measured time covers the whole stop, from SIGTERM to the exit
  // of the process.
  const auto asked = std::chrono::steady_clock::now();
  service->Signal(SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(service->Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kServiceStopLimit);
  // Read only after Wait: the process has ended, so its last lines are in the file.
  const std::string text = ReadFile(log_);
  EXPECT_NE(text.find("level=INFO msg=\"service stopped\""), std::string::npos) << text;
  EXPECT_EQ(text.find("level=ERROR"), std::string::npos) << text;
  // The bus still runs here, so an empty list shows that the lock went away with the service, not
  // with logind.
  EXPECT_EQ(Inhibitors(), "(@a(ssssuu) [],)\n");
}

TEST_F(ServiceTest, AHostThatCannotBeBuiltEndsWithStatusOne) {
  StartBroker();
  fs::create_directories(log_.parent_path());
  // Malformed JSON in the configuration directory makes building the host fail: the program must
  // end with status 1 and log "start failed" without ever logging "service started".
  std::ofstream(log_.parent_path() / "host.json") << "{not json";
  NotifySocket notify(root_ / "notify");

  EXPECT_EQ(StartService(notify)->Wait(), 1);
  const std::string text = ReadFile(log_);
  EXPECT_NE(text.find("level=ERROR msg=\"start failed\" err="), std::string::npos) << text;
  EXPECT_EQ(text.find("service started"), std::string::npos) << text;
}

// Here no logind answers on the bus: the lock is refused and the service runs on without it.
TEST_F(ServiceTest, AHostThatStopsByItselfEndsWithStatusTwo) {
  StartBroker();
  NotifySocket first_notify(root_ / "notify1");
  auto first = StartService(first_notify);
  // The first instance must be ready before the second starts; otherwise either could be the one
  // that gives up. ASSERT stops the test here, since the rest means nothing without a running
  // first instance.
  ASSERT_EQ(first_notify.Next(), "READY=1");
  EXPECT_NE(ReadFile(log_).find("level=ERROR msg=\"cannot keep the system awake\" err=\"Inhibit: "),
            std::string::npos)
      << ReadFile(log_);

  // A second instance on the same configuration directory gives up at once.
  NotifySocket second_notify(root_ / "notify2");
  EXPECT_EQ(StartService(second_notify)->Wait(), 2);
  EXPECT_TRUE(WaitForFileText(log_, "level=ERROR msg=\"host stopped\" err=")) << ReadFile(log_);

  // The first instance must have survived the failed second one: it still obeys SIGTERM and ends
  // with 0.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

}  // namespace
}  // namespace kr::cmd
