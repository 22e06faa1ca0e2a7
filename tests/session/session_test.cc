// Sessions end to end: the host (in this process, with the test engine, or with the Windows agent
// under Wine at the end of this file) and the master's `connect` (a second WebRTC stack) meet
// through the real broker on loopback. Runs inside a private network namespace (see
// CMakeLists.txt): loopback is the only interface, so nothing can leave the machine. Waits are for events; the real-time limits only guard against a hung test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <thread>

#include "internal/base/command.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/brokerclient/client.h"
#include "internal/desktop/open.h"
#include "internal/desktop/test_engine.h"
#include "internal/desktop/x11_engine.h"
#include "internal/host/host.h"
#include "internal/host/session.h"
#include "internal/peerlink/payload.h"
#include "tests/support/log_waiter.h"
#include "tests/support/network.h"
#include "tests/support/picture.h"
#include "tests/support/resources.h"
#include "tests/support/watched_text.h"
#include "tools/broker/server.h"
#include "tools/master/connect.h"

namespace kr::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogWaiter;
using testing::WatchedText;

constexpr auto kGuard = 60s;

base::Context Guarded() {
  static base::Context ctx =
      base::WithTimeout(base::Context::Background(), base::RealClock(), 10 * kGuard).first;
  return ctx;
}

// The master: `connect` on a task of its own; control messages it received on out, notices on
// err, and a pipe whose lines it sends on "control".
class Master {
 public:
  Master(const identity::Identity& me, const master::PairedHost& host,
         master::ConnectOptions options) {
    EXPECT_EQ(::pipe(commands_), 0);
    options.commands_fd = commands_[0];
    auto [ctx, cancel] = base::WithCancel(Guarded());
    cancel_ = cancel;
    task_ = std::jthread([this, ctx, me, host, options] {
      std::ostream out(&out_), err(&err_);
      result_ = master::Connect(ctx, me, host, options, out, err);
      done_.TrySend(true);
    });
  }
  // A test that failed half-way leaves without waiting for the session's end.
  ~Master() {
    cancel_();
    ::close(commands_[1]);
    if (task_.joinable()) task_.join();
    ::close(commands_[0]);
  }
  base::Status Wait() {
    EXPECT_TRUE(done_.Recv(Guarded()).ok()) << "connect still running";
    task_.join();
    return result_;
  }
  void Command(const std::string& json) {
    const std::string line = json + "\n";
    EXPECT_EQ(::write(commands_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  WatchedText& out() { return out_; }
  WatchedText& err() { return err_; }

 private:
  int commands_[2] = {-1, -1};
  base::CancelFunc cancel_;
  WatchedText out_, err_;
  base::Status result_;
  base::Chan<bool> done_{1};
  std::jthread task_;
};

// The person at the PC: answers questions from a queue, notes banners.
class ScriptedUI : public LocalUI {
 public:
  base::Result<bool> Ask(const base::Context& ctx, const std::string&,
                         const std::string& text) override {
    asked.TrySend(text);
    auto a = answers.Recv(ctx);
    if (!a.ok()) return false;  // the question timed out
    return *a;
  }
  std::function<void()> Banner(const std::string&, const std::string& text,
                               std::function<void()>) override {
    banners.TrySend(text);
    return [] {};
  }
  base::Chan<base::Result<bool>> answers{4};
  base::Chan<std::string> asked{4};
  base::Chan<std::string> banners{4};
};

// A paired master's application that stays logged in to the broker: it waits for the PC to be
// free, as a master on the waiting list does, and sends offers of its own making.
class Watcher {
 public:
  Watcher(const std::string& url, const identity::Identity& me, const std::string& host)
      : me_(me), host_(host) {
    auto client = brokerclient::Client::Dial(Guarded(), url, me, "master", "Watcher");
    EXPECT_TRUE(client.ok()) << client.status().text();
    if (client.ok()) client_ = std::move(*client);
  }
  // Returns once the host says the PC is free: at once when it is, else when its session has
  // been released.
  bool WaitForThePC() {
    if (!client_ || !client_->Send(Guarded(), host_, {{"kind", "watch"}}).ok()) return false;
    for (;;) {
      auto signal = client_->Signals().Recv(Guarded());
      if (!signal.ok()) return false;
      if (signal->payload.find(R"("kind":"free")") != std::string::npos) return true;
    }
  }
  void Offer(const std::string& sdp) {
    peerlink::Payload offer{.kind = "offer", .session = "raw", .sdp = sdp};
    offer.sig = me_.Sign(peerlink::SignedSDP(offer.kind, offer.session, offer.sdp));
    EXPECT_TRUE(client_->Send(Guarded(), host_, peerlink::EncodePayload(offer)).ok());
  }

 private:
  identity::Identity me_;
  std::string host_;
  std::unique_ptr<brokerclient::Client> client_;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::OnlyLoopback());

    dir_ = fs::temp_directory_path() /
           ("kr-session-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "files");
    broker::Config bcfg;
    bcfg.listen = "127.0.0.1:0";
    bcfg.log = base::Logger(broker_log_);
    auto b = broker::Server::Start(bcfg);
    ASSERT_TRUE(b.ok()) << b.status().text();
    broker_ = std::move(*b);
    url_ = "ws://" + broker_->Address() + "/ws";
    store_ = std::move(*Store::Open((dir_ / "host.json").string(), clock_));
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "host log:\n" << log_->All();
    StopHost();
    broker_.reset();
    fs::remove_all(dir_);
  }

  Config HostConfig() {
    Config cfg;
    cfg.broker_url = url_;
    cfg.identity = host_id_;
    cfg.name = "Bureau";
    cfg.store = store_;
    cfg.journal = std::make_shared<Journal>((dir_ / "sessions.log").string());
    cfg.log = base::Logger(log_);
    cfg.version = "1.0.4";
    cfg.clock = &clock_;
    cfg.engine = "test";
    cfg.open_desktop = [this](const base::Context& ctx, const std::string& name,
                              const std::string& monitor) {
      auto e = desktop::Open(ctx, name, monitor);
      if (e.ok()) engines_.TrySend(std::dynamic_pointer_cast<desktop::TestEngine>(*e));
      return e;
    };
    cfg.ui = ui_;
    cfg.files_dir = (dir_ / "files").string();
    cfg.include_loopback = true;
    return cfg;
  }

  void StartHost(Config cfg) {
    host_ = std::make_unique<Host>(std::move(cfg));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_ = std::thread([this, ctx = ctx] { run_result_ = host_->Run(ctx); });
    ASSERT_TRUE(log_->WaitFor({"msg=online"})) << log_->All();
  }
  void StartHost() { StartHost(HostConfig()); }
  void StopHost() {
    if (!host_) return;
    cancel_();
    run_.join();
    host_.reset();
  }

  identity::Identity NewMaster(const std::optional<Rights>& rights = std::nullopt,
                               const std::string& name = "Laptop") {
    identity::Identity id = *identity::Generate();
    EXPECT_TRUE(store_->Pair(id.DeviceID(), id.PublicKeyString(), name).ok());
    if (rights) {
      EXPECT_TRUE(store_->SetRights(id.DeviceID(), *rights).status.ok());
    }
    return id;
  }
  master::PairedHost Paired() const {
    return {.id = host_id_.DeviceID(), .key = host_id_.PublicKeyString(), .name = "Bureau"};
  }
  master::ConnectOptions Options() const {
    return {.broker = url_, .name = "Laptop", .loopback = true};
  }
  // Where the host keeps the part received so far of a file with this content (named after
  // its SHA-256); makes the folder.
  fs::path PartialFileOf(const std::string& content) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()),
                       content.size());
    const std::string id = base::HexEncode({reinterpret_cast<char*>(digest), sizeof digest});
    fs::create_directories(dir_ / "files" / ".partial");
    return dir_ / "files" / ".partial" / (id + ".part");
  }
  Watcher WatcherOfThePC() {
    return Watcher(url_, NewMaster(std::nullopt, "Watcher"), host_id_.DeviceID());
  }
  std::shared_ptr<desktop::TestEngine> NextEngine() {
    auto e = engines_.Recv(Guarded());
    EXPECT_TRUE(e.ok());
    return e.ok() ? *e : nullptr;
  }
  std::vector<JournalEntry> Entries() {
    return ReadJournal((dir_ / "sessions.log").string(), 10).entries;
  }
  // Stops the host, which waits for its sessions to finish and be journalled; a session ended
  // before has its reason in its entry already.
  std::vector<JournalEntry> FinalJournal() {
    StopHost();
    return Entries();
  }
  // The owner ends the one session there was: the master is told "local" and leaves, and the
  // journal, once the host has stopped, holds the session with that reason.
  void EndAsTheOwner(Master& master) {
    EXPECT_TRUE(host_->Disconnect());
    ASSERT_TRUE(master.out().WaitFor(R"({"t":"bye","reason":"local"})")) << master.out().str();
    EXPECT_TRUE(master.Wait().ok());
    const std::vector<JournalEntry> journal = FinalJournal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].reason, "local");
  }

  fs::path dir_;
  base::FakeClock clock_;
  std::shared_ptr<LogWaiter> log_ = std::make_shared<LogWaiter>();
  std::shared_ptr<LogWaiter> broker_log_ = std::make_shared<LogWaiter>();
  std::unique_ptr<broker::Server> broker_;
  std::string url_;
  std::shared_ptr<Store> store_;
  identity::Identity host_id_ = *identity::Generate();
  std::shared_ptr<ScriptedUI> ui_ = std::make_shared<ScriptedUI>();
  base::Chan<std::shared_ptr<desktop::TestEngine>> engines_{8};
  std::unique_ptr<Host> host_;
  base::CancelFunc cancel_;
  std::thread run_;
  base::Status run_result_;
};

TEST_F(SessionTest, TheMasterSeesInfoAndThePictureUntilTheOwnerDisconnects) {
  StartHost();
  const identity::Identity me = NewMaster();
  master::ConnectOptions options = Options();
  options.png = (dir_ / "screen.png").string();
  Master master(me, Paired(), options);

  ASSERT_TRUE(master.out().WaitFor(R"("t":"info")")) << master.err().str();
  const std::string info = master.out().str();
  for (const char* want :
       {R"("engine":"test")", R"("version":"1.0.4")", R"("w":1280)", R"("h":720)",
        R"("name":"Bureau")", R"("power":true)", R"("mode":"auto")", R"("kbps":6000)",
        R"("clipboard":true)", R"("files":true)", R"("monitor":"0")"}) {
    EXPECT_NE(info.find(want), std::string::npos) << want << " in " << info;
  }
  EXPECT_EQ(info.find("view_only"), std::string::npos);
  ASSERT_TRUE(master.err().WaitFor("first picture after")) << master.err().str();
  ASSERT_TRUE(master.err().WaitFor("picture written to")) << master.err().str();
  auto png = base::ReadFile(options.png);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_EQ(*ui_->banners.Recv(Guarded()), "Session en cours : Laptop");
  ASSERT_TRUE(log_->WaitFor(
      {"msg=\"session started\"", "engine=test", "screen=1280x720", "video=1280x720"}));

  ASSERT_NO_FATAL_FAILURE(EndAsTheOwner(master));
  const std::vector<JournalEntry> journal = Entries();
  EXPECT_EQ(journal[0].master, me.DeviceID());
  EXPECT_EQ(journal[0].name, "Laptop");
  EXPECT_NE(journal[0].route.find("127.0.0.1"), std::string::npos) << journal[0].route;
}

TEST_F(SessionTest, RevokingTheMasterEndsItsSession) {
  StartHost();
  const identity::Identity me = NewMaster();
  Master master(me, Paired(), Options());
  ASSERT_TRUE(master.out().WaitFor(R"("t":"info")")) << master.err().str();
  EXPECT_TRUE(host_->Revoke(me.DeviceID()).found);
  ASSERT_TRUE(master.out().WaitFor(R"({"t":"bye","reason":"revoked"})"));
  EXPECT_TRUE(master.Wait().ok());
  const std::vector<JournalEntry> journal = FinalJournal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].reason, "revoked");
}

TEST_F(SessionTest, ASessionWithoutInputEndsAfterTheIdleLimitEvenWhenViewOnly) {
  Config cfg = HostConfig();
  cfg.idle_limit = 1min;
  StartHost(std::move(cfg));
  const identity::Identity me =
      NewMaster(Rights{.control = false, .clipboard = false, .files = false, .power = false});
  Master master(me, Paired(), Options());
  ASSERT_TRUE(master.out().WaitFor(R"("view_only":true)")) << master.out().str();
  std::shared_ptr<desktop::TestEngine> engine = NextEngine();
  ASSERT_TRUE(log_->WaitFor({"msg=\"session started\""}));

  // A view-only master's input is ignored and does not keep the session alive.
  master.Command(R"({"t":"mm","x":0.5,"y":0.5})");
  master.Command(R"({"t":"clip","text":"x"})");
  clock_.WaitForTimer(30s);  // the idle check is armed
  clock_.Advance(30s);
  clock_.WaitForTimer(30s);
  clock_.Advance(30s);
  ASSERT_TRUE(master.out().WaitFor(R"({"t":"bye","reason":"idle"})")) << master.out().str();
  EXPECT_TRUE(master.Wait().ok());
  EXPECT_EQ(log_->Count({"session ended: inactivity", "limit=1m0s"}), 1u);
  EXPECT_TRUE(engine->Recorded().inputs.empty());
  EXPECT_TRUE(engine->Recorded().clipboard.empty());
  const std::vector<JournalEntry> journal = FinalJournal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].reason, "idle");
}

TEST_F(SessionTest, InputAndClipboardReachTheDesktopWithTheirRights) {
  StartHost();
  const identity::Identity me = NewMaster();
  Master master(me, Paired(), Options());
  ASSERT_TRUE(master.out().WaitFor(R"("t":"info")")) << master.err().str();
  std::shared_ptr<desktop::TestEngine> engine = NextEngine();
  master.Command(R"({"t":"key","c":"KeyA","d":true})");
  master.Command(R"({"t":"clip","text":"from the master"})");
  ASSERT_TRUE(engine
                  ->WaitFor(Guarded(),
                            [](const desktop::TestEngine::Record& r) {
                              return !r.inputs.empty() && !r.clipboard.empty();
                            })
                  .ok());
  EXPECT_EQ(engine->Recorded().inputs[0].key, 30u);
  ASSERT_TRUE(engine->ChangeClipboard("from the PC"));
  ASSERT_TRUE(master.out().WaitFor(R"({"t":"clip","text":"from the PC"})"));
  // A text the master cannot take once escaped (six bytes for each control character; its offer
  // gives no limit, so 64 KiB holds) is not sent, and said so; the next one goes.
  ASSERT_TRUE(engine->ChangeClipboard(std::string(11000, '\x01')));
  ASSERT_TRUE(log_->WaitFor({"WARN", "control message too large for the master", "type=clip",
                             "size=66022", "limit=65536"}))
      << log_->All();
  ASSERT_TRUE(engine->ChangeClipboard("after"));
  ASSERT_TRUE(master.out().WaitFor(R"({"t":"clip","text":"after"})"));
  EXPECT_LT(master.out().str().size(), 11000u);

  // The key the master left pressed is released when the session ends.
  EXPECT_TRUE(host_->Disconnect());
  EXPECT_TRUE(master.Wait().ok());
  StopHost();
  const auto inputs = engine->Recorded().inputs;
  EXPECT_EQ(inputs.back(),
            (desktop::InputCall{.kind = desktop::InputCall::Kind::kKey, .key = 30, .down = false}));
}

TEST_F(SessionTest, ThePersonAtThePCRefusesAMasterWithoutUnattended) {
  StartHost();
  const identity::Identity me = NewMaster(Rights{.unattended = false});
  ui_->answers.TrySend(false);
  Master master(me, Paired(), Options());
  const base::Status result = master.Wait();
  EXPECT_NE(result.text().find("not_confirmed"), std::string::npos) << result.text();
  EXPECT_NE(master.err().str().find("waiting for the person at the PC"), std::string::npos)
      << master.err().str();
  EXPECT_EQ(*ui_->asked.Recv(Guarded()), "« Laptop » demande à prendre le contrôle de ce PC.");
  const std::vector<JournalEntry> journal = FinalJournal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].reason, "not_confirmed");
  EXPECT_EQ(log_->Count({"session not confirmed at this PC"}), 1u);
}

TEST_F(SessionTest, AFileSentAfterAnInterruptionIsResumedAndSaved) {
  StartHost();
  const identity::Identity me = NewMaster();
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 7 % 251);
  const fs::path source = dir_ / "report.pdf";
  ASSERT_TRUE(base::WriteFile(source.string(), content).ok());
  // An earlier session left the first part behind.
  ASSERT_TRUE(base::WriteFile(PartialFileOf(content).string(), content.substr(0, 100000)).ok());
  ASSERT_TRUE(base::WriteFile((dir_ / "files" / "report.pdf").string(), "older").ok());

  master::ConnectOptions options = Options();
  options.send = source.string();
  Master master(me, Paired(), options);
  ASSERT_TRUE(master.out().WaitFor(R"("t":"info")")) << master.err().str();
  ASSERT_TRUE(
      master.err().WaitFor("saved as \"report (2).pdf\" (300000 bytes, continued from 100000)"))
      << master.err().str();
  auto saved = base::ReadFile((dir_ / "files" / "report (2).pdf").string());
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(*saved == content);
  EXPECT_TRUE(host_->Disconnect());
  EXPECT_TRUE(master.Wait().ok());
}

TEST_F(SessionTest, APictureLossIndicationFromTheMasterAsksTheDesktopForAKeyFrame) {
  StartHost();
  const identity::Identity me = NewMaster();
  master::ConnectOptions options = Options();
  options.pli = true;
  Master master(me, Paired(), options);
  std::shared_ptr<desktop::TestEngine> engine = NextEngine();
  ASSERT_TRUE(
      engine
          ->WaitFor(Guarded(), [](const desktop::TestEngine::Record& r) { return r.keyframes > 0; })
          .ok())
      << master.err().str();
  EXPECT_TRUE(host_->Disconnect());
  EXPECT_TRUE(master.Wait().ok());
}

TEST_F(SessionTest, WithoutThePowerRightARestartIsIgnored) {
  StartHost();
  const identity::Identity me = NewMaster(Rights{.files = false, .power = false});
  Master master(me, Paired(), Options());
  ASSERT_TRUE(master.out().WaitFor(R"("t":"info")")) << master.err().str();
  EXPECT_EQ(master.out().str().find(R"("files":true)"), std::string::npos);
  EXPECT_EQ(master.out().str().find(R"("power":true)"), std::string::npos);
  std::shared_ptr<desktop::TestEngine> engine = NextEngine();
  master.Command(R"({"t":"restart"})");
  master.Command(R"({"t":"key","c":"KeyB","d":true})");  // after the restart, in order
  ASSERT_TRUE(engine
                  ->WaitFor(Guarded(),
                            [](const desktop::TestEngine::Record& r) { return !r.inputs.empty(); })
                  .ok());
  EXPECT_EQ(engine->Recorded().restarts, 0);
  EXPECT_EQ(log_->Count({"power action"}), 0u);
  EXPECT_TRUE(host_->Disconnect());
  EXPECT_TRUE(master.Wait().ok());
}

TEST_F(SessionTest, WithoutTheFilesRightAFileIsRefused) {
  StartHost();
  const identity::Identity me = NewMaster(Rights{.files = false});
  const fs::path source = dir_ / "note.txt";
  ASSERT_TRUE(base::WriteFile(source.string(), "hello").ok());
  master::ConnectOptions options = Options();
  options.send = source.string();
  Master master(me, Paired(), options);
  const base::Status sent = master.Wait();
  EXPECT_NE(sent.text().find("not_allowed"), std::string::npos) << sent.text();
  EXPECT_TRUE(fs::is_empty(dir_ / "files"));
}

TEST_F(SessionTest, ASecondMasterIsToldThePCIsBusy) {
  StartHost();
  const identity::Identity first = NewMaster();
  Master holder(first, Paired(), Options());
  ASSERT_TRUE(holder.out().WaitFor(R"("t":"info")")) << holder.err().str();
  const identity::Identity second = NewMaster();
  Master other(second, Paired(), Options());
  const base::Status refused = other.Wait();
  EXPECT_NE(refused.text().find("busy"), std::string::npos) << refused.text();
  EXPECT_TRUE(host_->Disconnect());
  EXPECT_TRUE(holder.Wait().ok());
}

TEST_F(SessionTest, TheMasterClosingControlEndsTheSessionWithoutBye) {
  StartHost();
  const identity::Identity me = NewMaster();
  master::ConnectOptions options = Options();
  options.duration = 2s;  // then the master closes "control" and leaves
  Master master(me, Paired(), options);
  ASSERT_TRUE(master.out().WaitFor(R"("t":"info")")) << master.err().str();
  EXPECT_TRUE(master.Wait().ok());
  // Stopping the host before the session has let the PC go would give it the reason "update".
  ASSERT_TRUE(WatcherOfThePC().WaitForThePC());
  const std::vector<JournalEntry> journal = FinalJournal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].reason, "closed");
  EXPECT_EQ(master.out().str().find("bye"), std::string::npos);
}

// The session loop waits on the engine that is current: switching monitors back and forth never
// ends the session, and a monitor that gives no picture is left for the one shown before.
TEST_F(SessionTest, MonitorSwitchesKeepTheSessionAndAMonitorWithoutPictureIsLeft) {
  Config cfg = HostConfig();
  auto blind = std::make_shared<std::atomic<bool>>(false);
  cfg.open_desktop = [this, blind](const base::Context& ctx, const std::string& name,
                                   const std::string& monitor) {
    auto e = desktop::Open(ctx, name, monitor);
    if (e.ok()) {
      auto engine = std::dynamic_pointer_cast<desktop::TestEngine>(*e);
      if (*blind && monitor == "1") engine->FailVideo(base::Status::Error("desktop: no picture"));
      engines_.TrySend(engine);
    }
    return e;
  };
  StartHost(std::move(cfg));
  Master master(NewMaster(), Paired(), Options());
  ASSERT_TRUE(master.out().WaitFor(R"("monitor":"0")")) << master.err().str();
  for (int i = 1; i <= 5; i++) {
    master.Command(R"({"t":"monitor","c":"1"})");
    ASSERT_TRUE(master.out().WaitFor(R"("monitor":"1")", i)) << master.out().str();
    master.Command(R"({"t":"monitor","c":"0"})");
    ASSERT_TRUE(master.out().WaitFor(R"("monitor":"0")", i + 1)) << master.out().str();
  }
  // The master may hear of the last switch before the host has logged it.
  ASSERT_TRUE(log_->WaitFor({"msg=\"monitor switched\""}, 10)) << log_->All();
  EXPECT_EQ(log_->Count({"msg=\"monitor switched\""}), 10u);

  *blind = true;
  master.Command(R"({"t":"monitor","c":"1"})");
  ASSERT_TRUE(master.out().WaitFor(R"("monitor":"1")", 6)) << master.out().str();
  ASSERT_TRUE(log_->WaitFor({"monitor gives no image, switching back", "monitor=0"}))
      << log_->All();
  ASSERT_TRUE(master.out().WaitFor(R"("monitor":"0")", 7)) << master.out().str();

  ASSERT_NO_FATAL_FAILURE(EndAsTheOwner(master));
  EXPECT_EQ(log_->Count({"desktop session ended"}), 0u);
}

// The owner, or a stop, ends a session while the person at the PC is still being asked: the
// master is told why, the journal keeps the reason, and the desktop is never opened.
TEST_F(SessionTest, ASessionEndedDuringItsSetUpTellsTheMasterWhy) {
  StartHost();
  const identity::Identity anna = NewMaster(Rights{.unattended = false}, "Anna");
  Master first(anna, Paired(), Options());
  ASSERT_TRUE(ui_->asked.Recv(Guarded()).ok());
  EXPECT_TRUE(host_->Revoke(anna.DeviceID()).found);
  const base::Status revoked = first.Wait();
  EXPECT_NE(revoked.text().find("revoked"), std::string::npos) << revoked.text();

  const identity::Identity bob = NewMaster(Rights{.unattended = false}, "Bob");
  Master second(bob, Paired(), Options());
  ASSERT_TRUE(ui_->asked.Recv(Guarded()).ok());
  const std::vector<JournalEntry> journal = FinalJournal();  // the stop
  const base::Status stopped = second.Wait();
  EXPECT_NE(stopped.text().find("update"), std::string::npos) << stopped.text();

  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].reason, "revoked");
  EXPECT_EQ(journal[1].reason, "update");
  EXPECT_EQ(log_->Count({"level=ERROR"}), 0u) << log_->All();
  EXPECT_FALSE(engines_.TryRecv()) << "a desktop was opened";
}

TEST_F(SessionTest, AStopWhileTheDesktopStartsEndsTheSetUpAtOnce) {
  // A desktop that would take its whole start limit: only the session's end can cut it short.
  Config cfg = HostConfig();
  auto opening = std::make_shared<base::Notification>();
  cfg.open_desktop = [opening](const base::Context& ctx, const std::string&, const std::string&) {
    opening->Notify();
    (void)base::WaitAny(ctx, {});
    return base::Result<std::shared_ptr<desktop::Engine>>(ctx.Err());
  };
  StartHost(std::move(cfg));
  Master master(NewMaster(), Paired(), Options());
  ASSERT_TRUE(opening->WaitForNotification(Guarded()));
  const std::vector<JournalEntry> journal = FinalJournal();  // the stop
  const base::Status stopped = master.Wait();
  EXPECT_NE(stopped.text().find("update"), std::string::npos) << stopped.text();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].reason, "update");
  EXPECT_EQ(log_->Count({"level=ERROR"}), 0u) << log_->All();
}

// A lease on a file: the host's opening it for writing waits until the test lets go. The
// test's thread hears of that opening by a signal addressed to it alone, which it keeps
// blocked and takes with sigtimedwait.
class LeasedFile {
 public:
  explicit LeasedFile(const fs::path& path) {
    sigemptyset(&signal_);
    sigaddset(&signal_, kSignal);
    pthread_sigmask(SIG_BLOCK, &signal_, &saved_mask_);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    f_owner_ex me{.type = F_OWNER_TID, .pid = static_cast<pid_t>(::gettid())};
    held_ = fd_ >= 0 && ::fcntl(fd_, F_SETSIG, kSignal) == 0 &&
            ::fcntl(fd_, F_SETOWN_EX, &me) == 0 && ::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0;
  }
  ~LeasedFile() {
    Release();
    if (fd_ >= 0) ::close(fd_);
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  bool Held() const { return held_; }
  // True once someone is waiting to open the file for writing.
  bool WaitForWriter() {
    const timespec guard{.tv_sec = 60, .tv_nsec = 0};
    return sigtimedwait(&signal_, nullptr, &guard) == kSignal;
  }
  // True while the writer still waits: the kernel lists the lease as being broken (it breaks it
  // by force after /proc/sys/fs/lease-break-time, 45 s by default).
  bool WriterWaits() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("LEASE  BREAKING") != std::string::npos &&
          line.find(inode) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  void Release() {
    if (held_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    held_ = false;
  }

 private:
  static inline const int kSignal = SIGRTMIN + 1;
  int fd_ = -1;
  bool held_ = false;
  sigset_t signal_{}, saved_mask_{};
};

// The master's control messages are acted on while a file waits on its way to disk (here its
// partial file cannot be opened until the test lets go).
TEST_F(SessionTest, TheMasterIsAnsweredWhileAFileIsHeldUpOnItsWayToDisk) {
  StartHost();
  const std::string content(200000, 'k');
  const fs::path source = dir_ / "report.pdf";
  ASSERT_TRUE(base::WriteFile(source.string(), content).ok());
  const fs::path part = PartialFileOf(content);
  ASSERT_TRUE(base::WriteFile(part.string(), "").ok());
  LeasedFile lease(part);
  if (!lease.Held()) GTEST_SKIP() << "this file system takes no leases";

  master::ConnectOptions options = Options();
  options.send = source.string();
  Master master(NewMaster(), Paired(), options);
  ASSERT_TRUE(lease.WaitForWriter()) << master.err().str();
  master.Command(R"({"t":"quality","mode":"quality"})");
  ASSERT_TRUE(master.out().WaitFor(R"("mode":"quality")")) << master.out().str();
  master.Command(R"({"t":"key","c":"KeyA","d":true})");
  std::shared_ptr<desktop::TestEngine> engine = NextEngine();
  ASSERT_TRUE(engine
                  ->WaitFor(Guarded(),
                            [](const desktop::TestEngine::Record& r) { return !r.inputs.empty(); })
                  .ok());
  EXPECT_TRUE(lease.WriterWaits()) << "answered only once the file could go on";

  lease.Release();
  ASSERT_TRUE(master.err().WaitFor("saved as \"report.pdf\"")) << master.err().str();
  EXPECT_TRUE(host_->Disconnect());
  EXPECT_TRUE(master.Wait().ok());
}

// A master that goes silent, as when its network goes away, is given 15 s to be heard again;
// then its session ends.
TEST_F(SessionTest, ASilentMasterIsGivenFifteenSecondsThenItsSessionEnds) {
  StartHost();
  master::ConnectOptions options = Options();
  options.duration = 1s;
  options.silent_leave = true;
  Master master(NewMaster(), Paired(), options);
  ASSERT_TRUE(master.out().WaitFor(R"("t":"info")")) << master.err().str();
  EXPECT_TRUE(master.Wait().ok());

  clock_.WaitForTimer(15s);  // armed when the host found the connection silent
  clock_.Advance(14s);
  EXPECT_TRUE(host_->Snapshot().session.has_value());
  EXPECT_EQ(log_->Count({"msg=\"session ended\""}), 0u);
  clock_.Advance(1s);
  ASSERT_TRUE(WatcherOfThePC().WaitForThePC());
  const std::vector<JournalEntry> journal = FinalJournal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].reason, "closed");
}

// Sessions that end in every way a session can, again and again, bring the process (host,
// masters and broker) back to its threads and descriptors.
class SessionResourcesTest : public SessionTest {
 protected:
  // The count is taken with no margin for GStreamer's idle pool threads: none is kept.
  static void SetUpTestSuite() { testing::KeepNoIdleThreads(); }

  // One session of each kind, each ending as its name says, then the PC free again.
  void Round() {
    Run("complete, ended by the owner", [this] {
      Master master(NewMaster(), Paired(), Options());
      ASSERT_TRUE(master.out().WaitFor(R"("t":"info")")) << master.err().str();
      EXPECT_TRUE(host_->Disconnect());
      EXPECT_TRUE(master.Wait().ok());
    });
    Run("complete, ended by the master", [this] {
      master::ConnectOptions options = Options();
      options.duration = 1s;
      Master master(NewMaster(), Paired(), options);
      ASSERT_TRUE(master.out().WaitFor(R"("t":"info")")) << master.err().str();
      EXPECT_TRUE(master.Wait().ok());
    });
    Run("refused at the PC", [this] {
      ui_->answers.TrySend(false);
      Master master(NewMaster(Rights{.unattended = false}), Paired(), Options());
      EXPECT_NE(master.Wait().text().find("not_confirmed"), std::string::npos);
      (void)ui_->asked.TryRecv();
    });
    Run("no desktop", [this] {
      *no_desktop_ = true;
      Master master(NewMaster(), Paired(), Options());
      EXPECT_NE(master.Wait().text().find("no_desktop"), std::string::npos);
      *no_desktop_ = false;
    });
    Run("failing in the peer link", [this] {
      const size_t failed = log_->Count({"msg=\"session failed\""});
      watcher_->Offer("v=0\r\n");
      ASSERT_TRUE(log_->WaitFor({"msg=\"session failed\""}, failed + 1)) << log_->All();
    });
  }

  // Runs one session; once it is over, waits for the PC to be free and every master to have
  // left the broker.
  void Run(const char* name, const std::function<void()>& session) {
    SCOPED_TRACE(name);
    const bool dials = std::string_view(name) != "failing in the peer link";
    session();
    ASSERT_TRUE(watcher_->WaitForThePC());
    if (dials) ++masters_;
    ASSERT_TRUE(broker_log_->WaitFor({"msg=logout"}, masters_)) << broker_log_->All();
  }

  Config ResourcesConfig() {
    Config cfg = HostConfig();
    cfg.open_desktop = [no_desktop = no_desktop_](const base::Context& ctx, const std::string& name,
                                                  const std::string& monitor) {
      if (*no_desktop) {
        return base::Result<std::shared_ptr<desktop::Engine>>(
            base::Status::Error("desktop: not now"));
      }
      return desktop::Open(ctx, name, monitor);
    };
    return cfg;
  }

  std::shared_ptr<std::atomic<bool>> no_desktop_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Watcher> watcher_;
  size_t masters_ = 0;
};

TEST_F(SessionResourcesTest, SessionsOfEveryKindLeaveNoThreadOrDescriptorBehind) {
  StartHost(ResourcesConfig());
  watcher_ = std::make_unique<Watcher>(WatcherOfThePC());
  // GStreamer keeps a few threads and descriptors of its own after its first use.
  ASSERT_NO_FATAL_FAILURE(Round());
  const int threads = testing::SettledThreads();
  const int descriptors = testing::OpenDescriptors();

  for (int round = 0; round < 3; ++round) ASSERT_NO_FATAL_FAILURE(Round());
  EXPECT_LE(testing::SettledThreads(), threads) << ::testing::PrintToString(testing::ThreadNames());
  // The broker closes a departed master's socket a moment after it logs the logout: a margin
  // of two, far below the three or more descriptors that each leaking session kept.
  EXPECT_LE(testing::OpenDescriptors(), descriptors + 2);
}

// Master B asks the holder for the PC, as its application does through the broker, and returns
// the host's "takeover_result" notice.
class TakeoverRequest {
 public:
  TakeoverRequest(const std::string& url, const identity::Identity& me, const std::string& host)
      : task_([this, url, me, host] { result_.TrySend(Ask(url, me, host)); }) {}
  base::Result<std::string> Result() {
    auto r = result_.Recv(Guarded());
    if (!r.ok()) return r.status();
    return *r;
  }

 private:
  static base::Result<std::string> Ask(const std::string& url, const identity::Identity& me,
                                       const std::string& host) {
    auto client = brokerclient::Client::Dial(Guarded(), url, me, "master", "Tablet");
    if (!client.ok()) return client.status();
    const base::OrderedJson takeover = {{"kind", "takeover"}};
    if (auto s = (*client)->Send(Guarded(), host, takeover); !s.ok()) return s;
    for (;;) {
      auto signal = (*client)->Signals().Recv(Guarded());
      if (!signal.ok()) return signal.status();
      if (signal->payload.find("takeover_result") != std::string::npos) return signal->payload;
    }
  }

  base::Chan<base::Result<std::string>> result_{1};
  std::jthread task_;
};

TEST_F(SessionTest, TheHolderHandsThePCOverAndTheNewMasterGetsIt) {
  StartHost();
  Master holder(NewMaster(), Paired(), Options());
  ASSERT_TRUE(holder.out().WaitFor(R"("t":"info")")) << holder.err().str();
  const identity::Identity tablet = NewMaster(std::nullopt, "Tablet");
  TakeoverRequest request(url_, tablet, host_id_.DeviceID());
  ASSERT_TRUE(holder.out().WaitFor(R"({"t":"handover","name":"Tablet","seconds":30})"))
      << holder.out().str();
  holder.Command(R"({"t":"handover_answer","d":true})");
  auto result = request.Result();
  ASSERT_TRUE(result.ok()) << result.status().text();
  EXPECT_EQ(*result, R"({"kind":"takeover_result","ok":true})");
  ASSERT_TRUE(holder.out().WaitFor(R"({"t":"bye","name":"Tablet","reason":"handover"})"))
      << holder.out().str();
  EXPECT_TRUE(holder.Wait().ok());

  // The PC is kept for the new master, who now opens a session of its own.
  master::ConnectOptions options = Options();
  options.name = "Tablet";
  Master next(tablet, Paired(), options);
  ASSERT_TRUE(next.out().WaitFor(R"("t":"info")")) << next.err().str();
  EXPECT_TRUE(host_->Disconnect());
  EXPECT_TRUE(next.Wait().ok());
  const std::vector<JournalEntry> journal = FinalJournal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].reason, "handover");
  EXPECT_EQ(journal[1].name, "Tablet");
}

TEST_F(SessionTest, ATakeoverRefusedOrUnansweredLeavesTheHolderInSession) {
  StartHost();
  Master holder(NewMaster(), Paired(), Options());
  ASSERT_TRUE(holder.out().WaitFor(R"("t":"info")")) << holder.err().str();
  const identity::Identity tablet = NewMaster(std::nullopt, "Tablet");
  {
    TakeoverRequest refused(url_, tablet, host_id_.DeviceID());
    ASSERT_TRUE(holder.out().WaitFor(R"("t":"handover",)")) << holder.out().str();
    holder.Command(R"({"t":"handover_answer"})");  // "d" left out: no
    EXPECT_EQ(*refused.Result(), R"({"kind":"takeover_result","reason":"refused"})");
  }
  {
    TakeoverRequest unanswered(url_, tablet, host_id_.DeviceID());
    ASSERT_TRUE(holder.out().WaitFor(R"("t":"handover",)", 2)) << holder.out().str();
    clock_.Advance(30s);
    EXPECT_EQ(*unanswered.Result(), R"({"kind":"takeover_result","reason":"timeout"})");
    ASSERT_TRUE(holder.out().WaitFor(R"({"t":"handover_cancel"})")) << holder.out().str();
  }
  EXPECT_TRUE(host_->Disconnect());
  ASSERT_TRUE(holder.out().WaitFor(R"({"t":"bye","reason":"local"})")) << holder.out().str();
  EXPECT_TRUE(holder.Wait().ok());
}

// The Windows agent under Wine as the desktop: the X11 engine starts kestavine-remote-host.exe
// (the path in KR_WINDOWS_HOST) through Wine, on the X server and in the Wine prefix of our
// environment (DISPLAY, WINEPREFIX). scripts/test-windows builds the executable, prepares both and
// runs these; ctest leaves them out.
class WineAgentSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    const char* exe = std::getenv("KR_WINDOWS_HOST");
    ASSERT_TRUE(exe != nullptr && std::getenv("DISPLAY") != nullptr)
        << "KR_WINDOWS_HOST (the Windows executable) and DISPLAY are needed: run "
           "scripts/test-windows";
    ASSERT_TRUE(base::WriteFile((dir_ / "agent").string(),
                                "#!/bin/sh\nexec /usr/lib/wine/wine64 \"$KR_WINDOWS_HOST\" \"$@\"\n",
                                0755)
                    .ok());
  }

  Config WineHostConfig() {
    Config cfg = HostConfig();
    cfg.engine = "x11";
    cfg.open_desktop = [this](const base::Context& ctx, const std::string&,
                              const std::string& monitor) {
      desktop::X11Settings settings;
      settings.agent.program = (dir_ / "agent").string();
      settings.log = base::Logger(log_);
      return desktop::OpenX11(ctx, monitor, std::move(settings));
    };
    return cfg;
  }

  // The output of an X program run on our display, "" when it fails or takes more than 10 s: a
  // selection owner of Wine's may leave xclip waiting for an answer that does not come.
  static std::string X(const std::vector<std::string>& argv) {
    auto [ctx, cancel] = base::WithTimeout(Guarded(), base::RealClock(), 10s);
    auto r = base::RunCommand(ctx, argv);
    cancel();
    return r.ok() && r->exit_status == 0 ? r->output : "";
  }
  // Waits until what the X program shows starts with `want`; false after the guard. Asked four
  // times a second: the X server sends no event for these.
  static bool UntilX(const std::vector<std::string>& argv, const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!X(argv).starts_with(want)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(250ms);
    }
    return true;
  }
};

TEST_F(WineAgentSessionTest, TheMasterSeesTheWindowsDesktopMovesItsPointerAndSharesItsClipboard) {
  auto paint = base::RunCommand(Guarded(), {"xsetroot", "-solid", "#3366cc"});
  ASSERT_TRUE(paint.ok() && paint->exit_status == 0);
  StartHost(WineHostConfig());
  master::ConnectOptions options = Options();
  options.png = (dir_ / "screen.png").string();
  Master master(NewMaster(), Paired(), options);

  // Wine's one monitor, the size of its X screen, in pictures of the painted colour.
  ASSERT_TRUE(master.out().WaitFor(R"("t":"info")")) << master.err().str();
  for (const char* want : {R"("engine":"x11")", R"("w":1024)", R"("h":768)"})
    EXPECT_NE(master.out().str().find(want), std::string::npos) << master.out().str();
  ASSERT_TRUE(master.err().WaitFor("picture written to")) << master.err().str();
  // (The master's decoder turns the BT.601 picture back into RGB with rounding of its own.)
  testing::ExpectColour(options.png, 1024, 768, {0x33, 0x66, 0xcc}, 6);

  // The pointer goes where the master puts it.
  master.Command(R"({"t":"mm","x":0.25,"y":0.5})");
  EXPECT_TRUE(UntilX({"xdotool", "getmouselocation", "--shell"}, "X=255\nY=383\n"))
      << X({"xdotool", "getmouselocation", "--shell"});

  // The clipboard both ways, with an X program.
  master.Command(R"({"t":"clip","text":"from the master ✓"})");
  EXPECT_TRUE(UntilX({"xclip", "-o", "-selection", "clipboard"}, "from the master ✓"));
  X({"sh", "-c", "printf 'from the PC' | xclip -i -selection clipboard >/dev/null 2>&1"});
  EXPECT_TRUE(master.out().WaitFor(R"({"t":"clip","text":"from the PC"})")) << master.out().str();

  EndAsTheOwner(master);
}

}  // namespace
}  // namespace kr::host
