// A stop request while a master holds the PC: the service ends the session with "update" and
// exits 0 in time. The real program on the test engine, the real broker and the master's WebRTC
// peer; runs inside a private network namespace (see CMakeLists.txt) where loopback is the only
// interface.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cmd/host/paths.h"
#include "cmd/host/service.h"
#include "internal/base/clock.h"
#include "internal/base/fd.h"
#include "internal/host/store.h"
#include "internal/identity/identity.h"
#include "tests/support/file_text.h"
#include "tests/support/process.h"
#include "tests/support/watched_text.h"
#include "tools/master/connect.h"
#include "tools/master/testing.h"

namespace kr::cmd {
namespace {

namespace fs = std::filesystem;

TEST(ServiceSession, ASigtermEndsTheLiveSessionWithUpdateAndTheServiceInTime) {
  const fs::path root =
      fs::temp_directory_path() / ("kr-service-session-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  ::setenv("ProgramData", root.c_str(), 1);

  // The PC's key and a master paired with it, stored before the service starts.
  auto host_id = identity::LoadOrCreate(KeyPath());
  ASSERT_TRUE(host_id.ok()) << host_id.status().text();
  master::testing::TestBroker broker;
  master::testing::TestMaster laptop(broker.URL(), "Laptop");
  {
    auto store = host::Store::Open(StorePath());
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(
        (*store)->Pair(laptop.ID(), laptop.identity().PublicKeyString(), laptop.name()).ok());
  }

  // systemd's notification socket: READY says the host runs.
  base::Fd notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const fs::path notify_path = root / "notify";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notify_path.c_str());
  ASSERT_EQ(::bind(notify.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto next_notice = [&] {
    pollfd p{notify.get(), POLLIN, 0};
    char buf[256];
    if (::poll(&p, 1, 60'000) != 1) return std::string();
    const ssize_t n = ::recv(notify.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };

  kr::testing::Process service(
      {kr::testing::BuildPath("cmd/host/kestavine-remote-host"), "service", "-broker", broker.URL(),
       "-engine", "test"},
      {{"ProgramData", root.string()},
       {"XDG_RUNTIME_DIR", root.string()},
       {"NOTIFY_SOCKET", notify_path.string()},
       {"KR_ICE_LOOPBACK", "1"},
       {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
       {"PATH", "/nonexistent"}});  // no gsettings: the desktop setting is out of reach
  ASSERT_EQ(next_notice(), "READY=1");
  ASSERT_TRUE(kr::testing::WaitForFileText(root / "KestavineRemote" / "host.log", "msg=online"));

  kr::testing::WatchedText out, err;
  base::Status result = base::Status::Error("not run");
  std::thread master([&] {
    std::ostream o(&out), e(&err);
    const master::PairedHost host{
        .id = host_id->DeviceID(), .key = host_id->PublicKeyString(), .name = "Bureau"};
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), base::RealClock(), std::chrono::minutes(3));
    result = master::Connect(ctx, laptop.identity(), host,
                             {.broker = broker.URL(), .name = "Laptop", .loopback = true}, o, e);
    cancel();
  });
  EXPECT_TRUE(out.WaitFor("\"t\":\"info\"")) << err.str();

  const auto asked = std::chrono::steady_clock::now();
  service.Signal(SIGTERM);
  EXPECT_EQ(next_notice(), "STOPPING=1");
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kServiceStopLimit);
  master.join();
  EXPECT_TRUE(result.ok()) << result.text();
  EXPECT_NE(out.str().find("\"reason\":\"update\""), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\"t\":\"bye\""), std::string::npos) << out.str();
  fs::remove_all(root);
}

}  // namespace
}  // namespace kr::cmd
