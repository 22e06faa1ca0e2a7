// Sessions with the service: the real program, the real broker and the master's WebRTC peer.
// Runs inside a private network namespace (see CMakeLists.txt) where loopback is the only
// interface.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "cmd/host/paths.h"
#include "cmd/host/service.h"
#include "cmd/host/settings_server.h"
#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/fd.h"
#include "internal/base/json.h"
#include "internal/pairing/pairing.h"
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
using master::testing::kGuard;

// A secret's forms in which a log line could carry it: the text itself, or for bytes their hex
// and base64 texts, and for long texts every stretch of 16 characters of them.
std::vector<std::string> Forms(const std::string& text) {
  if (text.size() <= 16) return {text};
  std::vector<std::string> out;
  for (size_t at = 0; at + 16 <= text.size(); at++) out.push_back(text.substr(at, 16));
  return out;
}
std::vector<std::string> ByteForms(const std::string& bytes) {
  std::vector<std::string> out;
  for (const std::string& text :
       {base::HexEncode(bytes), base::Base64Encode(bytes), base::Base64URLEncode(bytes)}) {
    for (std::string& form : Forms(text)) out.push_back(std::move(form));
  }
  return out;
}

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
    ::unsetenv("XDG_RUNTIME_DIR");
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

  // Pairs m with the running service by method and secret, as the master's program does.
  base::Result<master::PairedHost> PairWith(master::testing::TestMaster& m,
                                            const std::string& method, const std::string& secret) {
    auto ex = m.Begin(host_.id, method, secret);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), kGuard);
    auto paired = master::Pair(ctx, m.client(), ex);
    cancel();
    return paired;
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

// The settings page pairs a master by code and sets a password, a master pairs by password after
// a wrong one, a session runs and the service stops: no secret of any of it reaches the log (the
// host's lines, the agent's and whatever the libraries print on standard error).
TEST_F(ServiceSessionTest, NoSecretReachesTheLog) {
  ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);  // where the page finds the service
  StartService({"-engine", "test"});
  auto server = SettingsServer::Listen(base::RealClock());
  ASSERT_TRUE(server.ok()) << server.status().text();
  std::thread serve([&] { EXPECT_TRUE((*server)->Serve().ok()); });
  const std::string& addr = (*server)->addr();
  httplib::Client page("127.0.0.1", std::stoi(addr.substr(addr.find(':') + 1)));
  page.set_read_timeout(kGuard);
  const httplib::Headers token{{"X-Token", (*server)->token()}};
  auto call = [&](const std::string& path, const std::string& body = "") {
    auto answer = path.starts_with("/api/pair/events")
                      ? page.Get(path, token)
                      : page.Post(path, token, body, "application/json");
    EXPECT_TRUE(answer && answer->status == 200) << path << ": " << (answer ? answer->body : "");
    auto json = base::ParseJSON(answer ? answer->body : "null");
    return json.ok() ? *json : base::Json();
  };

  // By code, approved on the page.
  master::testing::TestMaster tablet(broker_.URL(), "Tablet"), phone(broker_.URL(), "Phone");
  call("/api/pair/start", "{}");
  const std::string code = call("/api/pair/events?from=0")["events"][0]["code"];
  base::Result<master::PairedHost> by_code = base::Status::Error("not run");
  std::thread side_a([&] { by_code = PairWith(tablet, "code", code); });
  for (size_t seen = 1;;) {
    const base::Json events = call("/api/pair/events?from=" + std::to_string(seen))["events"];
    seen += events.size();
    if (!events.empty() && events.back()["event"] == "request") break;
    if (events.is_null()) break;  // the call failed, and said so
  }
  call("/api/pair/answer", R"({"ok":true})");
  side_a.join();
  EXPECT_TRUE(by_code.ok()) << by_code.status().text();

  // By password, after a wrong one.
  const std::string password = "correct horse battery staple", wrong = "incorrect donkey 42";
  call("/api/password", base::Json{{"password", password}}.dump());
  EXPECT_FALSE(PairWith(phone, "password", wrong).ok());
  auto by_password = PairWith(phone, "password", password);
  EXPECT_TRUE(by_password.ok()) << by_password.status().text();
  (*server)->Shutdown();
  serve.join();

  Connect();
  EXPECT_TRUE(out_.WaitFor("\"t\":\"info\"")) << err_.str();
  StopService();

  const fs::path log = root_ / "KestavineRemote" / "host.log";
  std::string text = kr::testing::ReadText(log);
  if (fs::exists(log.string() + ".1")) text += kr::testing::ReadText(log.string() + ".1");
  // The log did follow all of it.
  for (const char* line : {"msg=\"pairing code opened\"", "msg=\"pairing failed: wrong code",
                           "msg=\"service stopped\""}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing from\n" << text;
  }

  std::string plain = code;
  std::erase(plain, '-');
  std::vector<std::pair<std::string, std::string>> secrets = {
      {"code", code}, {"code", plain}, {"password", password}, {"password", wrong},
      {"page token", (*server)->token()}};
  auto derived = pairing::DeriveSecret("password", host_.id, password);
  ASSERT_TRUE(derived.ok());
  for (auto& form : ByteForms(*derived)) secrets.emplace_back("password secret", form);
  auto host_key = identity::LoadOrCreate(KeyPath());
  ASSERT_TRUE(host_key.ok());
  for (auto& form : ByteForms(host_key->private_key.substr(0, 32))) {
    secrets.emplace_back("host key", form);
  }
  std::istringstream key_file(kr::testing::ReadText(KeyPath()));
  for (std::string line; std::getline(key_file, line);) {
    if (line.size() < 16 || line.starts_with("-----")) continue;  // the seed is in the long ones
    for (auto& form : Forms(line)) secrets.emplace_back("host key file", form);
  }
  for (auto* m : {&laptop_, &tablet, &phone}) {
    for (auto& form : ByteForms(m->identity().private_key.substr(0, 32))) {
      secrets.emplace_back(m->name() + "'s key", form);
    }
  }
  for (const auto& [what, secret] : secrets) {
    const size_t at = text.find(secret);
    EXPECT_EQ(at, std::string::npos)
        << what << " in the log: ..." << text.substr(at == std::string::npos ? 0 : at, 200);
  }
}

}  // namespace
}  // namespace kr::cmd
