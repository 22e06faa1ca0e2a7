// Sessions with the service: the real program, the real broker and the master's WebRTC peer.
// Runs inside a private network namespace (see CMakeLists.txt) where loopback is the only
// interface.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/host/paths.h"
#include "cmd/host/service.h"
#include "internal/base/clock.h"
#include "internal/base/fd.h"
#include "internal/host/store.h"
#include "internal/identity/identity.h"
#include "tests/support/file_text.h"
#include "tests/support/process.h"
#include "tests/support/system_bus.h"
#include "tests/support/watched_text.h"
#include "tests/support/xvfb.h"
#include "tools/master/connect.h"
#include "tools/master/testing.h"

namespace kr::cmd {
namespace {

namespace fs = std::filesystem;

class ServiceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the control socket's path must fit a socket address.
    root_ = fs::temp_directory_path() /
            ("kr-ss-" + std::to_string(::getpid()) + "-" +
             std::to_string(::testing::UnitTest::GetInstance()->current_test_info()->line()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "stand-in");
    ::setenv("ProgramData", root_.c_str(), 1);
    ::unsetenv("DISPLAY");  // like a service started with the PC

    // The PC's key and a master paired with it, stored before the service starts.
    auto id = identity::LoadOrCreate(KeyPath());
    ASSERT_TRUE(id.ok()) << id.status().text();
    host_ = {.id = id->DeviceID(), .key = id->PublicKeyString(), .name = "Bureau"};
    auto store = host::Store::Open(StorePath());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(
        (*store)->Pair(laptop_.ID(), laptop_.identity().PublicKeyString(), laptop_.name()).ok());

    // systemd's notification socket: READY says the host runs.
    notify_ = base::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (root_ / "notify").c_str());
    ASSERT_EQ(::bind(notify_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // Stand-ins keep the machine's desktop settings and user manager out of reach.
    for (const char* name : {"gsettings", "systemctl"}) {
      std::ofstream(root_ / "stand-in" / name) << "#!/bin/sh\nexit 0\n";
      fs::permissions(root_ / "stand-in" / name, fs::perms::owner_all);
    }
    bus_ = std::make_unique<kr::testing::SystemBus>(root_ / "bus");
  }
  void TearDown() override {
    if (master_.joinable()) master_.join();
    service_.reset();
    bus_.reset();
    fs::remove_all(root_);
  }

  std::string NextNotice() {
    pollfd p{notify_.get(), POLLIN, 0};
    char buf[256];
    if (::poll(&p, 1, 60'000) != 1) return "";
    const ssize_t n = ::recv(notify_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  void StartService(const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {kr::testing::BuildPath("cmd/host/kestavine-remote-host"),
                                     "service", "-broker", broker_.URL()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    service_ = std::make_unique<kr::testing::Process>(
        argv, std::map<std::string, std::string>{
                  {"ProgramData", root_.string()},
                  {"XDG_RUNTIME_DIR", root_.string()},
                  {"NOTIFY_SOCKET", (root_ / "notify").string()},
                  {"KR_ICE_LOOPBACK", "1"},
                  {"DBUS_SYSTEM_BUS_ADDRESS", bus_->Address()},
                  {"PATH", (root_ / "stand-in").string() + ":" + std::getenv("PATH")}});
    ASSERT_EQ(NextNotice(), "READY=1");
    const fs::path log = root_ / "KestavineRemote" / "host.log";
    ASSERT_TRUE(kr::testing::WaitForFileText(log, "msg=online")) << kr::testing::ReadText(log);
  }

  // The master's session on a task of its own, until "bye".
  void Connect() {
    master_ = std::thread([this] {
      std::ostream o(&out_), e(&err_);
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(),
                                             std::chrono::minutes(3));
      result_ =
          master::Connect(ctx, laptop_.identity(), host_,
                          {.broker = broker_.URL(), .name = "Laptop", .loopback = true}, o, e);
      cancel();
    });
  }

  // SIGTERM: the session ends with "update" and the service within the limit.
  void StopService() {
    const auto asked = std::chrono::steady_clock::now();
    service_->Signal(SIGTERM);
    EXPECT_EQ(NextNotice(), "STOPPING=1");
    EXPECT_EQ(service_->Wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kServiceStopLimit);
    master_.join();
    EXPECT_TRUE(result_.ok()) << result_.text();
    EXPECT_NE(out_.str().find("\"reason\":\"update\""), std::string::npos) << out_.str();
    EXPECT_NE(out_.str().find("\"t\":\"bye\""), std::string::npos) << out_.str();
  }

  fs::path root_;
  master::testing::TestBroker broker_;
  master::testing::TestMaster laptop_{broker_.URL(), "Laptop"};
  master::PairedHost host_;
  base::Fd notify_;
  std::unique_ptr<kr::testing::SystemBus> bus_;
  std::unique_ptr<kr::testing::Process> service_;
  std::thread master_;
  kr::testing::WatchedText out_, err_;
  base::Status result_ = base::Status::Error("not run");
};

TEST_F(ServiceSessionTest, ASigtermEndsTheLiveSessionWithUpdateAndTheServiceInTime) {
  StartService({"-engine", "test"});
  Connect();
  EXPECT_TRUE(out_.WaitFor("\"t\":\"info\"")) << err_.str();
  StopService();
}

// Without DISPLAY of its own, the service shows the owner's active X11 session that logind names.
TEST_F(ServiceSessionTest, TheSessionShowsTheOwnersActiveX11Session) {
  auto x = kr::testing::Xvfb::Start(800, 600);
  ASSERT_TRUE(x.ok()) << x.status().text();
  bus_->StartLogind();
  const std::string session = "/org/freedesktop/login1/session/c1";
  bus_->CallLogind("org.freedesktop.DBus.Mock.AddSession",
                   {"c1", "seat0", std::to_string(::getuid()), "owner", "true"});
  bus_->CallLogind("org.freedesktop.DBus.Properties.Set",
                   {"org.freedesktop.login1.Session", "Type", "<'x11'>"}, session);
  bus_->CallLogind("org.freedesktop.DBus.Properties.Set",
                   {"org.freedesktop.login1.Session", "Display", "<'" + (*x)->Display() + "'>"},
                   session);

  StartService({});
  Connect();
  // The agent runs on that display: the session's info names its screen.
  EXPECT_TRUE(out_.WaitFor("\"w\":800")) << err_.str() << out_.str();
  StopService();
}

}  // namespace
}  // namespace kr::cmd
