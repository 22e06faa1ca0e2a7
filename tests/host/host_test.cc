// The running host against the real broker on loopback: broker loop, signal dispatch,
// admission, waiting list, takeover, reservation and the resume ticket. Sessions are scripted
// (they answer the offer and hold the PC until their context ends); time is a fake clock.
#include "internal/host/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/identity/identity.h"
#include "tests/support/log_waiter.h"
#include "tools/broker/server.h"

namespace kr::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using identity::FormatID;

// A guard against a hung test, in real time; every wait below is for an event.
constexpr auto kGuard = 60s;

// A master: its own key, logged in to the broker as role "master".
struct TestMaster {
  identity::Identity id;
  std::string name;
  std::unique_ptr<brokerclient::Client> client;

  std::string ID() const { return id.DeviceID(); }

  void Send(const std::string& to, const base::OrderedJson& payload) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), kGuard);
    base::Status sent = client->Send(ctx, to, payload);
    ASSERT_TRUE(sent.ok()) << name << ": " << sent.text();
    cancel();
  }
  void Offer(const std::string& to, const std::string& session = "s1") {
    Send(to, peerlink::EncodePayload({.kind = "offer", .session = session, .sdp = "v=0\r\n"}));
  }
  void Kind(const std::string& to, const std::string& kind) {
    Send(to, peerlink::EncodePayload({.kind = kind}));
  }
  // The next signal's payload.
  base::Json Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), kGuard);
    auto s = client->Signals().Recv(ctx);
    cancel();
    EXPECT_TRUE(s.ok()) << name << ": no signal: " << s.status().text();
    if (!s.ok()) return base::Json::object();
    return *base::ParseJSON(s->payload);
  }
  bool Idle() { return client->Signals().Size() == 0; }
};

struct Ended {
  std::string master, reason, by;
  bool resumed;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kr-host-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    StartBroker("127.0.0.1:0");
    store_ = std::move(*Store::Open((dir_ / "host.json").string(), clock_));
    host_id_ = *identity::Generate();
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "host log:\n" << log_->All();
    StopHost();
    masters_.clear();
    broker_.reset();
    fs::remove_all(dir_);
  }

  void StartBroker(const std::string& listen) {
    broker::Config cfg;
    cfg.listen = listen;
    auto b = broker::Server::Start(cfg);
    ASSERT_TRUE(b.ok()) << b.status().text();
    broker_ = std::move(*b);
    url_ = "ws://" + broker_->Address() + "/ws";
  }

  Config HostConfig() {
    Config cfg;
    cfg.broker_url = url_;
    cfg.identity = host_id_;
    cfg.name = "Bureau";
    cfg.store = store_;
    cfg.journal = std::make_shared<Journal>("");
    cfg.log = base::Logger(log_);
    cfg.version = "1.0.4";
    cfg.clock = &clock_;
    cfg.session = [this](const base::Context& ctx, const SessionRequest& req) {
      return Scripted(ctx, req);
    };
    return cfg;
  }

  void StartHost(Config cfg) {
    host_ = std::make_unique<Host>(std::move(cfg));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_ = std::thread([this, ctx = ctx] { run_result_ = host_->Run(ctx); });
  }
  void StartHost() {
    const size_t online = log_->Count({"msg=online"});
    StartHost(HostConfig());
    ASSERT_TRUE(log_->WaitFor({"msg=online", "id=\"" + FormatID(HostID()) + "\""}, online + 1))
        << log_->All();
  }
  void StopHost() {
    if (!host_) return;
    cancel_();
    run_.join();
    EXPECT_TRUE(run_result_.ok());
    host_.reset();
  }

  std::string HostID() const { return host_id_.DeviceID(); }

  TestMaster& NewMaster(const std::string& name, bool paired = true) {
    auto m = std::make_unique<TestMaster>();
    m->id = *identity::Generate();
    m->name = name;
    if (paired) {
      EXPECT_TRUE(store_->Pair(m->ID(), m->id.PublicKeyString(), name).ok());
    }
    auto c = brokerclient::Client::Dial(base::Context::Background(), url_, m->id, "master", name);
    EXPECT_TRUE(c.ok()) << c.status().text();
    m->client = std::move(*c);
    masters_.push_back(std::move(m));
    return *masters_.back();
  }

  // The session that every admitted offer runs here: it becomes active unless told not to,
  // answers, and holds the PC until its context ends.
  base::Status Scripted(const base::Context& ctx, const SessionRequest& req) {
    if (activate_) {
      req.slot->Activate([this, id = req.master.id](const control::Message& m) {
        std::lock_guard lock(mu_);
        control_[id].push_back(m);
        control_cv_.notify_all();
      });
    }
    {
      std::lock_guard lock(mu_);
      slots_[req.master.id] = req.slot;
    }
    // Answered last, so a master holding the answer knows its session is as set up as it gets.
    auto offer = peerlink::DecodePayload(req.signal.payload);
    {
      auto [sctx, cancel] = base::WithTimeout(ctx, base::RealClock(), kGuard);
      (void)req.client->Send(
          sctx, req.signal.from,
          peerlink::EncodePayload({.kind = "answer", .session = offer->session}));
      cancel();
    }
    (void)base::WaitAny(ctx, {});
    auto [reason, by] = req.slot->Reason();
    ended_.TrySend({req.master.id, reason, by, req.resumed});
    return base::Status::OK();
  }

  Ended NextEnded() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(), kGuard);
    auto e = ended_.Recv(ctx);
    cancel();
    EXPECT_TRUE(e.ok()) << "no session ended";
    return e.ok() ? *e : Ended{};
  }

  // Waits for the n-th control message sent to master id.
  control::Message ControlTo(const std::string& id, size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(control_cv_.wait_for(lock, kGuard, [&] { return control_[id].size() >= n; }));
    return control_[id].size() >= n ? control_[id][n - 1] : control::Message{};
  }

  std::shared_ptr<SessionSlot> SlotOf(const std::string& id) {
    std::lock_guard lock(mu_);
    return slots_[id];
  }

  // Opens a session for m and waits until the host answered it.
  void Admit(TestMaster& m) {
    m.Offer(HostID());
    base::Json answer = m.Next();
    ASSERT_EQ(answer["kind"], "answer") << answer.dump();
  }

  static void ExpectBusy(const base::Json& p, const std::string& by, int64_t since) {
    EXPECT_EQ(p["kind"], "reject") << p.dump();
    EXPECT_EQ(p["reason"], "busy");
    EXPECT_EQ(p["by"], by);
    EXPECT_EQ(p["since"], since);
  }
  int64_t Seconds(base::Time t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }

  fs::path dir_;
  base::FakeClock clock_;
  std::shared_ptr<testing::LogWaiter> log_ = std::make_shared<testing::LogWaiter>();
  std::unique_ptr<broker::Server> broker_;
  std::string url_;
  std::shared_ptr<Store> store_;
  identity::Identity host_id_;
  std::unique_ptr<Host> host_;
  base::CancelFunc cancel_;
  std::thread run_;
  base::Status run_result_;
  std::vector<std::unique_ptr<TestMaster>> masters_;

  bool activate_ = true;
  std::mutex mu_;
  std::condition_variable control_cv_;
  std::map<std::string, std::vector<control::Message>> control_;
  std::map<std::string, std::shared_ptr<SessionSlot>> slots_;
  base::Chan<Ended> ended_{16};
};

TEST_F(HostTest, OneMasterAtATimeWithWaitingListAndFreeNotice) {
  StartHost();
  TestMaster& a = NewMaster("Anna");
  TestMaster& b = NewMaster("Bob");
  const base::Time admitted = clock_.Now();
  Admit(a);
  EXPECT_EQ(host_->Snapshot().session->master, a.ID());

  // Busy for the other master, and for the holder itself, naming the holder.
  b.Offer(HostID(), "s2");
  base::Json refusal = b.Next();
  ExpectBusy(refusal, "Anna", Seconds(admitted));
  EXPECT_EQ(refusal["session"], "s2");
  a.Offer(HostID(), "again");
  ExpectBusy(a.Next(), "Anna", Seconds(admitted));

  // Watching while busy: no answer now, "free" when the PC is released.
  b.Kind(HostID(), "watch");
  b.Offer(HostID(), "probe");  // a round trip: the watch was handled before this answer
  EXPECT_EQ(b.Next()["session"], "probe");
  EXPECT_EQ(host_->Snapshot().waiting, 1u);
  EXPECT_TRUE(host_->Disconnect());
  EXPECT_EQ(NextEnded().reason, "local");
  base::Json free = b.Next();
  EXPECT_EQ(free, base::Json::parse(R"({"kind":"free"})"));
  EXPECT_EQ(host_->Snapshot().waiting, 0u);
  EXPECT_FALSE(host_->Disconnect());

  // Watching while free: told at once, not listed.
  b.Kind(HostID(), "watch");
  EXPECT_EQ(b.Next()["kind"], "free");
  EXPECT_EQ(host_->Snapshot().waiting, 0u);
  EXPECT_TRUE(log_->WaitFor({"msg=\"session ended at this PC\""}));
}

TEST_F(HostTest, OffersFromMastersThatAreNotPairedAreRefused) {
  StartHost();
  TestMaster& stranger = NewMaster("Eve", /*paired=*/false);
  stranger.Offer(HostID(), "x");
  base::Json p = stranger.Next();
  EXPECT_EQ(p, base::Json::parse(R"({"kind":"reject","session":"x","reason":"not_allowed"})"));
  EXPECT_TRUE(log_->WaitFor({"level=WARN", "msg=\"session refused: master not paired\"",
                             "master=\"" + FormatID(stranger.ID()) + "\""}));

  // A stored key that differs from the presented one counts as not paired.
  TestMaster& changed = NewMaster("Mallory");
  ASSERT_TRUE(store_->Pair(changed.ID(), identity::Generate()->PublicKeyString(), "Mallory").ok());
  changed.Offer(HostID());
  EXPECT_EQ(changed.Next()["reason"], "not_allowed");

  // Watch and takeover from them are ignored; the next answer is to the round trip (refused
  // again once the interval between refusals has passed).
  changed.Kind(HostID(), "watch");
  clock_.Advance(10s);
  changed.Offer(HostID(), "probe");
  EXPECT_EQ(changed.Next()["session"], "probe");
  EXPECT_EQ(host_->Snapshot().waiting, 0u);
}

TEST_F(HostTest, AFloodOfOffersFromStrangersIsRefusedOncePerIntervalAndHoldsNobodyBack) {
  StartHost();
  TestMaster& anna = NewMaster("Anna");
  std::vector<TestMaster*> strangers;
  for (const char* name : {"Eve", "Mallory", "Trudy"}) strangers.push_back(&NewMaster(name, false));
  // Each offer used to cost a broker round trip and a log line; with more of them the queue of
  // signals overflowed and dropped whatever came next, a paired master's offer included.
  for (int i = 0; i < 10; ++i) {
    for (TestMaster* s : strangers) s->Offer(HostID(), "flood" + std::to_string(i));
  }
  Admit(anna);
  EXPECT_EQ(host_->Snapshot().session->master, anna.ID());
  for (TestMaster* s : strangers) {
    EXPECT_EQ(s->Next()["session"], "flood0");
    EXPECT_TRUE(s->Idle()) << s->name << " was answered more than once";
  }
  EXPECT_EQ(log_->Count({"msg=\"session refused: master not paired\""}), strangers.size());
  // The next interval refuses each once more.
  clock_.Advance(10s);
  strangers[0]->Offer(HostID(), "later");
  EXPECT_EQ(strangers[0]->Next()["session"], "later");
}

TEST_F(HostTest, DefaultSessionRefusesWithNoDesktop) {
  Config cfg = HostConfig();
  cfg.session = nullptr;
  StartHost(cfg);
  ASSERT_TRUE(log_->WaitFor({"msg=online"}));
  TestMaster& a = NewMaster("Anna");
  a.Offer(HostID(), "s");
  EXPECT_EQ(a.Next(),
            base::Json::parse(R"({"kind":"reject","session":"s","reason":"no_desktop"})"));
  EXPECT_TRUE(
      log_->WaitFor({"level=ERROR", "msg=\"session failed\"", "master=\"" + FormatID(a.ID())}));
}

TEST_F(HostTest, TakeoverAcceptedReservesThePCForTheNewMaster) {
  StartHost();
  TestMaster& a = NewMaster("Anna");
  TestMaster& b = NewMaster("Bob");
  TestMaster& c = NewMaster("Carl");
  Admit(a);
  c.Kind(HostID(), "watch");
  c.Kind(HostID(), "unwatch");
  c.Kind(HostID(), "watch");

  b.Kind(HostID(), "takeover");
  control::Message q = ControlTo(a.ID(), 1);
  EXPECT_EQ(q.t, "handover");
  EXPECT_EQ(q.name, "Bob");
  EXPECT_EQ(q.seconds, 30);
  // One question at a time, and never from the holder itself.
  c.Kind(HostID(), "takeover");
  EXPECT_EQ(c.Next(), base::Json::parse(R"({"kind":"takeover_result","reason":"busy"})"));
  a.Kind(HostID(), "takeover");
  EXPECT_EQ(a.Next()["reason"], "busy");

  SlotOf(a.ID())->AnswerHandover(true);
  Ended e = NextEnded();
  EXPECT_EQ(e.master, a.ID());
  EXPECT_EQ(e.reason, "handover");
  EXPECT_EQ(e.by, "Bob");
  EXPECT_EQ(b.Next(), base::Json::parse(R"({"kind":"takeover_result","ok":true})"));
  EXPECT_TRUE(log_->WaitFor({"msg=\"session handed over\"", "name=Bob"}));

  // Held for Bob: a third master is refused naming Bob, at the time of refusal.
  c.Offer(HostID());
  ExpectBusy(c.Next(), "Bob", Seconds(clock_.Now()));
  Admit(b);
  EXPECT_EQ(host_->Snapshot().session->master, b.ID());

  // Bob took the PC: the delayed "free" finds it busy and tells nobody.
  clock_.Advance(20s);
  c.Offer(HostID(), "probe");  // round trip: its answer is the next signal Carl gets
  EXPECT_EQ(c.Next()["session"], "probe");
  EXPECT_EQ(host_->Snapshot().waiting, 1u);
}

TEST_F(HostTest, WaitingMastersHearFreeOnlyAfterTheReservationLapses) {
  StartHost();
  TestMaster& a = NewMaster("Anna");
  TestMaster& b = NewMaster("Bob");
  TestMaster& w = NewMaster("Wanda");
  Admit(a);
  w.Kind(HostID(), "watch");
  b.Kind(HostID(), "takeover");
  ControlTo(a.ID(), 1);
  SlotOf(a.ID())->AnswerHandover(true);
  NextEnded();
  EXPECT_EQ(b.Next()["ok"], true);
  // Bob never comes; Wanda hears "free" once the 20 s are over.
  EXPECT_EQ(host_->Snapshot().waiting, 1u);
  clock_.Advance(20s);
  EXPECT_EQ(w.Next()["kind"], "free");
}

TEST_F(HostTest, TakeoverRefusedTimedOutOrNeedless) {
  StartHost();
  TestMaster& a = NewMaster("Anna");
  TestMaster& b = NewMaster("Bob");

  // While the PC is free: granted at once.
  b.Kind(HostID(), "takeover");
  EXPECT_EQ(b.Next(), base::Json::parse(R"({"kind":"takeover_result","ok":true})"));

  Admit(a);
  b.Kind(HostID(), "takeover");
  ControlTo(a.ID(), 1);
  SlotOf(a.ID())->AnswerHandover(false);
  EXPECT_EQ(b.Next(), base::Json::parse(R"({"kind":"takeover_result","reason":"refused"})"));
  EXPECT_TRUE(log_->WaitFor({"msg=\"handover refused\"", "answered=true"}));

  b.Kind(HostID(), "takeover");
  ControlTo(a.ID(), 2);
  clock_.WaitForTimer(30s);
  clock_.Advance(30s);
  EXPECT_EQ(b.Next(), base::Json::parse(R"({"kind":"takeover_result","reason":"timeout"})"));
  EXPECT_EQ(ControlTo(a.ID(), 3).t, "handover_cancel");
  EXPECT_TRUE(log_->WaitFor({"msg=\"handover refused\"", "answered=false"}));
  EXPECT_EQ(host_->Snapshot().session->master, a.ID());  // the session goes on
  // A late answer finds no question.
  SlotOf(a.ID())->AnswerHandover(true);
  EXPECT_EQ(host_->Snapshot().session->master, a.ID());
}

TEST_F(HostTest, TakeoverOfASessionStillBeingSetUpIsBusy) {
  activate_ = false;
  StartHost();
  TestMaster& a = NewMaster("Anna");
  TestMaster& b = NewMaster("Bob");
  Admit(a);
  b.Kind(HostID(), "takeover");
  EXPECT_EQ(b.Next()["reason"], "busy");
}

TEST_F(HostTest, OldWaitingEntriesAreDroppedWithoutNotice) {
  StartHost();
  TestMaster& a = NewMaster("Anna");
  TestMaster& old_w = NewMaster("Old");
  TestMaster& new_w = NewMaster("New");
  Admit(a);
  old_w.Kind(HostID(), "watch");
  old_w.Offer(HostID(), "probe");
  EXPECT_EQ(old_w.Next()["reason"], "busy");
  clock_.Advance(8h);
  new_w.Kind(HostID(), "watch");
  new_w.Offer(HostID(), "probe");
  EXPECT_EQ(new_w.Next()["reason"], "busy");
  EXPECT_EQ(host_->Snapshot().waiting, 2u);

  ASSERT_TRUE(host_->Disconnect());
  NextEnded();
  EXPECT_EQ(new_w.Next()["kind"], "free");
  EXPECT_EQ(host_->Snapshot().waiting, 0u);
  // The old one was told nothing: its next signal answers its own new offer.
  Admit(old_w);
}

TEST_F(HostTest, RevokeEndsTheSessionAndForgetsTheMaster) {
  StartHost();
  TestMaster& a = NewMaster("Anna");
  Admit(a);
  FoundResult r = host_->Revoke(a.ID());
  EXPECT_TRUE(r.found);
  EXPECT_EQ(NextEnded().reason, "revoked");
  EXPECT_FALSE(store_->FindMaster(a.ID()));
  EXPECT_TRUE(log_->WaitFor({"msg=\"session ended: master revoked\""}));
  a.Offer(HostID());
  EXPECT_EQ(a.Next()["reason"], "not_allowed");
  EXPECT_FALSE(host_->Revoke(a.ID()).found);
}

TEST_F(HostTest, StopDuringASessionLeavesATicketThatLetsOnlyThatMasterBackIn) {
  StartHost();
  TestMaster& a = NewMaster("Anna");
  TestMaster& c = NewMaster("Carl");
  Admit(a);
  const base::Time stopping = clock_.Now();
  StopHost();
  Ended e = NextEnded();
  EXPECT_EQ(e.reason, "update");
  auto ticket = base::ParseJSON(*base::ReadFile((dir_ / "resume.json").string()));
  EXPECT_EQ((*ticket)["master"], a.ID());
  EXPECT_EQ((*ticket)["until"], base::FormatRFC3339(stopping + 60s));

  StartHost();
  EXPECT_FALSE(fs::exists(dir_ / "resume.json"));
  EXPECT_TRUE(log_->WaitFor({"msg=\"session kept for its master after the restart\""}));
  c.Offer(HostID());
  ExpectBusy(c.Next(), "Anna", Seconds(clock_.Now()));
  Admit(a);
  ASSERT_TRUE(host_->Disconnect());
  EXPECT_TRUE(NextEnded().resumed);
}

TEST_F(HostTest, StaleOrForeignTicketsAreDeletedAndIgnored) {
  TestMaster& a = NewMaster("Anna");
  TestMaster& c = NewMaster("Carl");
  const std::string path = (dir_ / "resume.json").string();
  const std::pair<std::string, base::Duration> cases[] = {
      {a.ID(), -1s},       // expired
      {"123456789", 60s},  // not paired (revoked meanwhile)
      {"not json", 60s},
  };
  for (auto& [master, left] : cases) {
    base::OrderedJson t;
    t["master"] = master;
    t["until"] = base::FormatRFC3339(clock_.Now() + left);
    ASSERT_TRUE(base::WriteFile(path, master == "not json" ? "{" : base::EncodeJSON(t)).ok());
    StartHost();
    EXPECT_FALSE(fs::exists(path));
    Admit(c);  // the PC is not held for anybody
    ASSERT_TRUE(host_->Disconnect());
    EXPECT_FALSE(NextEnded().resumed);
    StopHost();
  }
}

// The session learns why it ends (and tells its master), but only an active one is resumed.
TEST_F(HostTest, StopWhileASessionIsBeingSetUpLeavesNoTicket) {
  activate_ = false;
  StartHost();
  TestMaster& a = NewMaster("Anna");
  Admit(a);
  StopHost();
  EXPECT_EQ(NextEnded().reason, "update");
  EXPECT_FALSE(fs::exists(dir_ / "resume.json"));
}

TEST_F(HostTest, BackOffWhileTheBrokerIsDownThenOnlineAgain) {
  const std::string address = broker_->Address();
  broker_.reset();
  StartHost(HostConfig());
  // Delays 1, 2, 4, 8, 16, 30, 30 s between attempts, each waited on the fake clock.
  const char* delays[] = {"1s", "2s", "4s", "8s", "16s", "30s", "30s"};
  const base::Duration steps[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (int i = 0; i < 7; i++) {
    ASSERT_TRUE(log_->WaitFor({"msg=\"broker unreachable\"", std::string("retry_in=") + delays[i]}))
        << log_->All();
    clock_.WaitForTimer(steps[i]);
    if (i < 6) clock_.Advance(steps[i]);
  }
  StartBroker(address);
  clock_.Advance(30s);
  ASSERT_TRUE(log_->WaitFor({"msg=online"}));

  // A lost connection is redialled at once, and the delay starts again at 1 s.
  broker_.reset();
  ASSERT_TRUE(log_->WaitFor({"level=WARN", "msg=\"broker connection lost\""}));
  ASSERT_TRUE(log_->WaitFor({"msg=\"broker unreachable\"", "retry_in=1s"}, 2));
  StartBroker(address);
  clock_.WaitForTimer(1s);
  clock_.Advance(1s);
  ASSERT_TRUE(log_->WaitFor({"msg=online"}, 2));
  TestMaster& a = NewMaster("Anna");
  Admit(a);
}

}  // namespace
}  // namespace kr::host
