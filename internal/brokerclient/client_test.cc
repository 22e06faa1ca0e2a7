// The broker client against the real broker on loopback, and against small scripted servers for
// what a real broker never does.
#include "internal/brokerclient/client.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <utility>  // before asio: its coroutine support needs std::exchange

// GCC 12 mistakes the coroutine frames of asio's awaitables for mismatched new/delete pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "tools/broker/server.h"
#include "tools/broker/testing.h"

namespace kr::brokerclient {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using protocol::ICEServer;
using protocol::Message;

const base::Context kBg = base::Context::Background();

identity::Identity NewIdentity() { return *identity::Generate(); }

// Waits for the next signal; the test fails by time-out when none comes.
Signal NextSignal(Client& c) {
  base::Result<Signal> s = c.Signals().Recv(kBg);
  EXPECT_TRUE(s.ok()) << s.status().text();
  // An empty Signal lets the test go on to its own checks instead of reading a failed result.
  return s.ok() ? *s : Signal{};
}

// ---- the real broker ----

class BrokerTest : public ::testing::Test {
 protected:
  // Overwrites the address and the log of cfg. Port 0 lets the system choose a free port, which
  // url_ takes from the running server. A failed assertion leaves only this method, not the test.
  void StartBroker(broker::Config cfg = {}) {
    cfg.listen = "127.0.0.1:0";
    cfg.log = base::Logger(log_);
    auto s = broker::Server::Start(std::move(cfg));
    ASSERT_TRUE(s.ok()) << s.status().text();
    server_ = std::move(*s);
    url_ = "ws://" + server_->Address() + "/ws";
  }

  // Gives null after a failure, because ASSERT cannot be used in a function that returns a value;
  // callers assert the pointer before they use it.
  std::unique_ptr<Client> MustDial(const identity::Identity& id) {
    auto c = Client::Dial(kBg, url_, id, "host", "PC");
    EXPECT_TRUE(c.ok()) << c.status().text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Shared with the broker's logger, so that a test can search what the broker logged.
  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();
  base::FakeClock clock_;  // for the tests that give it to the broker; outlives the broker
  std::unique_ptr<broker::Server> server_;
  std::string url_;
};

TEST_F(BrokerTest, LogsInAndLearnsItsDeviceIDAndICEServers) {
  broker::Config cfg;
  cfg.ice.stun = {"stun:stun.example.net:3478"};
  StartBroker(cfg);
  const identity::Identity id = NewIdentity();
  auto c = MustDial(id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DeviceID(), identity::DeviceID(id.public_key));
  // This list came with the welcome; no RefreshICE was needed.
  EXPECT_EQ(c->ICEServers(), (std::vector<ICEServer>{{{"stun:stun.example.net:3478"}, "", ""}}));
  EXPECT_TRUE(c->Err().ok());
  EXPECT_FALSE(c->Done().Ready());
}

TEST_F(BrokerTest, BrokerChecksTheHelloSignature) {
  StartBroker();
  identity::Identity forged = NewIdentity();
  forged.public_key = NewIdentity().public_key;  // signs with one key, claims another
  auto c = Client::Dial(kBg, url_, forged, "host", "PC");
  ASSERT_FALSE(c.ok());
  // The text is the broker's code and message as Error::Text joins them.
  EXPECT_EQ(c.status().text(), "broker: bad_signature: signature does not verify");
}

TEST_F(BrokerTest, SignalsFlowBothWaysWithTheSenderNamedByTheBroker) {
  StartBroker();
  const identity::Identity ida = NewIdentity(), idb = NewIdentity();
  auto a = MustDial(ida);
  auto b = MustDial(idb);
  ASSERT_TRUE(a && b);

  // Send returns after the broker's ack, so the signal has been accepted before b is asked for it.
  ASSERT_TRUE(a->Send(kBg, b->DeviceID(), {{"kind", "offer"}, {"sdp", "<v=0>"}}).ok());
  Signal s = NextSignal(*b);
  EXPECT_EQ(s.from, a->DeviceID());
  EXPECT_EQ(s.from_key, ida.PublicKeyString());
  // The payload arrives as the exact JSON text that EncodeJSON made, with < and > written as
  // escapes.
  EXPECT_EQ(s.payload, R"({"kind":"offer","sdp":"\u003cv=0\u003e"})");

  ASSERT_TRUE(b->Send(kBg, a->DeviceID(), {{"kind", "answer"}}).ok());
  s = NextSignal(*a);
  EXPECT_EQ(s.from, b->DeviceID());
  EXPECT_EQ(s.from_key, idb.PublicKeyString());
  EXPECT_EQ(s.payload, R"({"kind":"answer"})");
}

TEST_F(BrokerTest, ASenderCannotNameItselfSomeoneElse) {
  StartBroker();
  const identity::Identity victim = NewIdentity(), liar = NewIdentity();
  auto b = MustDial(NewIdentity());
  ASSERT_TRUE(b);
  // Client has no way to set `from` or `from_key`, so the forged message goes through a raw
  // connection.
  auto raw = broker::RawClient::Connect(server_->Port());
  ASSERT_TRUE(raw.ok()) << raw.status().text();
  ASSERT_EQ((*raw)->Login(liar)->type, "welcome");

  Message forged;
  forged.type = "signal";
  forged.ref = "7";
  forged.to = b->DeviceID();
  forged.from = victim.DeviceID();
  forged.from_key = victim.PublicKeyString();
  forged.payload = R"({"kind":"pair_start"})";
  ASSERT_TRUE((*raw)->Send(forged).ok());
  // The broker takes the signal but replaces the sender fields; the checks below find the key that
  // really logged in.
  EXPECT_EQ((*raw)->ReadMessage()->type, "ack");

  const Signal s = NextSignal(*b);
  EXPECT_EQ(s.from, liar.DeviceID());
  EXPECT_EQ(s.from_key, liar.PublicKeyString());
}

TEST_F(BrokerTest, SendToAnOfflineDeviceGivesTheBrokersError) {
  StartBroker();
  auto a = MustDial(NewIdentity());
  ASSERT_TRUE(a);
  const base::Status s = a->Send(kBg, "123456789", {{"kind", "watch"}});
  EXPECT_EQ(s.text(), "broker: offline: device 123456789 is not online");
  // A refusal fails one request and leaves the connection up. Sending to oneself is an easy way to
  // show it.
  EXPECT_TRUE(a->Send(kBg, a->DeviceID(), {{"kind", "self"}}).ok()) << "still connected";
}

TEST_F(BrokerTest, RelaysMessagesUpToTheSizeLimit) {
  StartBroker();
  const identity::Identity ida = NewIdentity();
  auto a = MustDial(ida);
  auto b = MustDial(NewIdentity());
  ASSERT_TRUE(a && b);
  // The size of the frame the broker relays to b for a payload {"p":"xxx..."}.
  Message relayed;
  relayed.type = "signal";
  relayed.from = a->DeviceID();
  relayed.from_key = ida.PublicKeyString();
  relayed.payload = R"({"p":""})";
  // Measured with an empty string in the payload. Each "x" adds one byte, so `fits` brings the
  // relayed frame to exactly kMaxMessage.
  const size_t overhead = relayed.Encode()->size();

  const std::string fits(protocol::kMaxMessage - overhead, 'x');
  ASSERT_TRUE(a->Send(kBg, b->DeviceID(), {{"p", fits}}).ok());
  // The 8 bytes are the JSON around the text: {"p":""}.
  EXPECT_EQ(NextSignal(*b).payload.size(), fits.size() + 8);

  // One byte more is refused to the sender, while the receiver's connection lives on.
  const base::Status s = a->Send(kBg, b->DeviceID(), {{"p", fits + "x"}});
  EXPECT_EQ(s.text(), "broker: too_large: signal too large");
  EXPECT_TRUE(b->Err().ok());
}

TEST_F(BrokerTest, SignalQueueKeeps32AndDropsTheRest) {
  StartBroker();
  auto a = MustDial(NewIdentity());
  auto b = MustDial(NewIdentity());
  ASSERT_TRUE(a && b);
  // Eight more than the queue holds. Each Send waits for its ack, so the numbers reach the broker
  // in order.
  for (int i = 0; i < 40; i++) ASSERT_TRUE(a->Send(kBg, b->DeviceID(), {{"n", i}}).ok());
  // The broker queued b's reply after the 40 signals, so by the time it arrives b's reading
  // thread has offered every signal to the queue.
  ASSERT_TRUE(b->RefreshICE(kBg).ok());
  ASSERT_EQ(b->Signals().Size(), kSignalQueue);
  // The earliest 32 are still there, in order: a full queue turns away the newcomer and does not
  // push out an old signal.
  for (int i = 0; i < 32; i++) {
    EXPECT_EQ(b->Signals().TryRecv()->payload, R"({"n":)" + std::to_string(i) + "}");
  }
  EXPECT_TRUE(b->Err().ok());
}

// A flood from strangers, twice what the queue holds, cannot push out a signal from a device
// the owner serves: its filter turns the strangers away before they take a place.
TEST_F(BrokerTest, FilteredSignalsLeaveTheQueueToTheOnesThatPass) {
  StartBroker();
  auto stranger = MustDial(NewIdentity());
  auto paired = MustDial(NewIdentity());
  ASSERT_TRUE(stranger && paired);
  const std::string paired_id = paired->DeviceID();
  // Atomic, because the filter runs on the host's reading thread while the test reads the count.
  std::atomic<int> seen = 0, strangers_let_in = 0;
  // Lets in the first 3 signals of strangers, as an owner with a small budget for them would.
  auto filter = [&](const Signal& s) {
    seen++;
    // The paired device passes on the first test and uses up none of the strangers' budget.
    return s.from == paired_id || strangers_let_in++ < 3;
  };
  // The filter refers to the locals above. The host is declared after them, so it is destroyed
  // first and its reading thread is gone before they are.
  auto host = Client::Dial(kBg, url_, NewIdentity(), "host", "PC", base::RealClock(), {}, filter);
  ASSERT_TRUE(host.ok()) << host.status().text();
  Client& h = **host;

  const int flood = 2 * kSignalQueue;
  for (int i = 0; i < flood; i++) {
    ASSERT_TRUE(stranger->Send(kBg, h.DeviceID(), {{"n", i}}).ok());
  }
  ASSERT_TRUE(paired->Send(kBg, h.DeviceID(), {{"kind", "offer"}}).ok());
  // The broker queued the reply after every signal, so by the time it arrives the reading thread
  // has offered each of them to the filter.
  ASSERT_TRUE(h.RefreshICE(kBg).ok());
  // 64 strangers' signals and the paired one: the filter saw 65, though only 4 reached the queue.
  EXPECT_EQ(seen.load(), flood + 1);
  // Three strangers within the budget, then the offer.
  ASSERT_EQ(h.Signals().Size(), 4u);
  for (int i = 0; i < 3; i++) {
    const Signal s = *h.Signals().TryRecv();
    EXPECT_EQ(s.from, stranger->DeviceID());
    EXPECT_EQ(s.payload, R"({"n":)" + std::to_string(i) + "}");
  }
  const Signal s = *h.Signals().TryRecv();
  EXPECT_EQ(s.from, paired_id);
  EXPECT_EQ(s.payload, R"({"kind":"offer"})");
}

TEST_F(BrokerTest, RefreshICEGivesTheBrokersList) {
  broker::Config cfg;
  cfg.ice.stun = {"stun:a"};
  StartBroker(cfg);
  auto a = MustDial(NewIdentity());
  ASSERT_TRUE(a);
  auto list = a->RefreshICE(kBg);
  ASSERT_TRUE(list.ok()) << list.status().text();
  // A STUN entry has neither user name nor credential, hence the two empty strings.
  EXPECT_EQ(*list, (std::vector<ICEServer>{{{"stun:a"}, "", ""}}));
}

TEST_F(BrokerTest, TURNCredentialsFollowTheSharedSecretScheme) {
  base::FakeClock& clock = clock_;
  broker::Config cfg;
  // The broker runs on the fake clock, so the expiry times can be worked out exactly.
  cfg.clock = &clock;
  cfg.ice.stun = {"stun:s"};
  cfg.ice.turn = {"turn:t?transport=udp", "turns:t"};
  cfg.ice.turn_secret = "north-wind";
  cfg.ice.ttl = std::chrono::hours(1);
  StartBroker(cfg);
  auto a = MustDial(NewIdentity());
  ASSERT_TRUE(a);

  // HMAC-SHA1 by RFC 2104, written out here independently of the broker.
  const auto hmac_sha1 = [](std::string key, const std::string& msg) {
    // The key is filled up with zeros to SHA-1's block of 64 bytes; this short form needs a key no
    // longer than that.
    std::string k(64, '\0');
    std::copy(key.begin(), key.end(), k.begin());
    std::string inner, outer;
    for (char c : k) {
      inner += static_cast<char>(c ^ 0x36);
      outer += static_cast<char>(c ^ 0x5c);
    }
    unsigned char d[SHA_DIGEST_LENGTH];
    inner += msg;
    // d holds the inner digest first, is appended to the outer pad, and then takes the final
    // result.
    SHA1(reinterpret_cast<const unsigned char*>(inner.data()), inner.size(), d);
    outer.append(reinterpret_cast<const char*>(d), sizeof d);
    SHA1(reinterpret_cast<const unsigned char*>(outer.data()), outer.size(), d);
    return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
  };
  // The user name is the expiry second, a colon and the device ID; the credential is the Base64
  // HMAC of that name under the shared secret.
  const auto want = [&](int64_t expiry) {
    const std::string user = std::to_string(expiry) + ":" + a->DeviceID();
    return std::vector<ICEServer>{
        {{"stun:s"}, "", ""},
        {{"turn:t?transport=udp", "turns:t"}, user, hmac_sha1("north-wind", user)}};
  };
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // The login list expires one hour after the clock's present time, as the ttl of 3600 seconds
  // says.
  EXPECT_EQ(a->ICEServers(), want(now + 3600));
  clock.Advance(std::chrono::minutes(10));
  auto fresh = a->RefreshICE(kBg);
  ASSERT_TRUE(fresh.ok()) << fresh.status().text();
  // Ten minutes later a refresh counts the hour anew, so the expiry is now + 4200, not the old
  // one.
  EXPECT_EQ(*fresh, want(now + 600 + 3600));
  // The shared secret must not turn up in the broker's log.
  EXPECT_FALSE(log_->Has({"north-wind"}));
}

TEST_F(BrokerTest, ANewLoginReplacesTheOldConnection) {
  StartBroker();
  const identity::Identity id = NewIdentity();
  auto first = MustDial(id);
  auto second = MustDial(id);
  auto other = MustDial(NewIdentity());
  ASSERT_TRUE(first && second && other);
  // The old connection learns of its end on its own reading thread, so the test waits for Done
  // before it reads Err.
  ASSERT_EQ(base::WaitAny(kBg, {&first->Done()}), 0);
  EXPECT_EQ(first->Err().text(),
            "brokerclient: read: websocket closed: status 4000 replaced by a new login");
  ASSERT_TRUE(other->Send(kBg, id.DeviceID(), {{"kind", "x"}}).ok());
  // Signals for this ID now reach the second connection.
  EXPECT_EQ(NextSignal(*second).from, other->DeviceID());
  EXPECT_TRUE(second->Err().ok());
}

TEST_F(BrokerTest, ServesTLSWithTheServerCertificateVerified) {
  // The process number keeps test runs at the same time out of each other's folder.
  const std::string dir = ::testing::TempDir() + "/broker-tls-" + std::to_string(getpid());
  ASSERT_TRUE(base::MkdirAll(dir).ok());
  struct Case {
    std::vector<std::string> names;  // what the certificate names
    bool trust;                      // whether the client is given it as authority
    std::string want;                // "" for success, else a fragment of the error
  };
  // The client connects to 127.0.0.1. The second row fails for want of a trusted authority, the
  // third because a trusted certificate names another host.
  const Case cases[] = {
      {{"127.0.0.1"}, true, ""},
      {{"127.0.0.1"}, false, "certificate verify failed"},
      {{"localhost"}, true, "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0] + (c.trust ? " trusted" : " untrusted"));
    auto cert = broker::WriteTestCertificate(dir, c.names);
    ASSERT_TRUE(cert.ok()) << cert.status().text();
    broker::Config cfg;
    cfg.cert_file = cert->cert_file;
    cfg.key_file = cert->key_file;
    StartBroker(cfg);
    const std::string url = "wss://" + server_->Address() + "/ws";
    TLSConfig tls;
    // The test certificate serves as its own authority.
    if (c.trust) tls.ca_file = cert->cert_file;
    auto client = Client::Dial(kBg, url, NewIdentity(), "host", "PC", base::RealClock(), tls);
    if (c.want.empty()) {
      ASSERT_TRUE(client.ok()) << client.status().text();
      // A signal to itself crosses the TLS connection in both directions.
      ASSERT_TRUE((*client)->Send(kBg, (*client)->DeviceID(), {{"kind", "x"}}).ok());
      EXPECT_EQ(NextSignal(**client).payload, R"({"kind":"x"})");
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_NE(client.status().text().find(c.want), std::string::npos) << client.status().text();
    }
    server_.reset();
  }
}

TEST(DialTest, ReportsWhatCannotBeOpened) {
  struct Case {
    std::string url;
    std::string want;
  };
  // A wrong scheme, no host, a port above 65535, and a valid address where the connection is
  // refused.
  const Case cases[] = {
      {"http://127.0.0.1:1/ws", "brokerclient: invalid broker URL"},
      {"ws://", "brokerclient: invalid broker URL"},
      {"ws://127.0.0.1:99999/ws", "brokerclient: invalid broker URL"},
      {"ws://127.0.0.1:1/ws", "brokerclient: dial ws://127.0.0.1:1/ws: connection refused"},
  };
  for (const Case& c : cases) {
    auto client = Client::Dial(kBg, c.url, NewIdentity(), "host", "PC");
    ASSERT_FALSE(client.ok()) << c.url;
    // Compares the beginning only, so an error may carry more detail after it.
    EXPECT_TRUE(client.status().text().starts_with(c.want)) << client.status().text();
  }
}

// ---- scripted servers ----

using WS = websocket::stream<beast::tcp_stream>;
using Script = std::function<net::awaitable<void>(WS&)>;

// Accepts one WebSocket connection on loopback and runs a script on it. A script that throws
// (the client went away) simply ends.
class ScriptServer {
 public:
  // The socket listens before the constructor returns, so a client can connect to URL() at once,
  // even if the thread has not yet reached the accept.
  explicit ScriptServer(Script script) : script_(std::move(script)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    net::co_spawn(ioc_, Serve(), [](std::exception_ptr) {});
    thread_ = std::jthread([this] { ioc_.run(); });
  }
  // Stopping makes run() return although the script is still suspended. Then thread_, destroyed
  // first, joins, and the io_context and the script go after it.
  ~ScriptServer() { ioc_.stop(); }

  std::string URL() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws";
  }

 private:
  // Serves a single connection. The WebSocket goes when the script returns, so scripts that need
  // the connection to stay open end with Drain.
  net::awaitable<void> Serve() {
    tcp::socket s = co_await acceptor_.async_accept(net::use_awaitable);
    WS ws(std::move(s));
    co_await ws.async_accept(net::use_awaitable);
    co_await script_(ws);
  }

  Script script_;
  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::jthread thread_;  // last
};

// Takes the text by value, so the coroutine owns the bytes until the write is finished.
net::awaitable<void> WriteText(WS& ws, std::string text) {
  ws.text(true);
  co_await ws.async_write(net::buffer(text), net::use_awaitable);
}

net::awaitable<void> WriteMsg(WS& ws, Message m) { co_await WriteText(ws, *m.Encode()); }

net::awaitable<Message> ReadMsg(WS& ws) {
  beast::flat_buffer b;
  co_await ws.async_read(b, net::use_awaitable);
  co_return *Message::Decode(beast::buffers_to_string(b.data()));
}

// Reads until the client goes away.
net::awaitable<void> Drain(WS& ws) {
  // Left by the exception that async_read throws once the connection is closed. Reading also lets
  // Beast answer the client's close frame.
  for (;;) {
    beast::flat_buffer b;
    co_await ws.async_read(b, net::use_awaitable);
  }
}

Message Msg(std::string type, std::string ref = "") {
  Message m;
  m.type = std::move(type);
  m.ref = std::move(ref);
  return m;
}

// The broker's side of a good login; the welcome carries `ice`.
net::awaitable<void> Welcome(WS& ws, std::vector<ICEServer> ice = {}) {
  Message challenge = Msg("challenge");
  challenge.nonce = "nonce";
  co_await WriteMsg(ws, challenge);
  const Message hello = co_await ReadMsg(ws);
  Message welcome = Msg("welcome");
  // Worked out from the key in the hello, because Dial refuses a welcome for any other device ID.
  welcome.device_id = identity::DeviceID(*identity::DecodeKey(hello.public_key));
  welcome.ice_servers = std::move(ice);
  co_await WriteMsg(ws, welcome);
}

std::unique_ptr<Client> MustDial(const ScriptServer& server) {
  auto c = Client::Dial(kBg, server.URL(), NewIdentity(), "host", "PC");
  EXPECT_TRUE(c.ok()) << c.status().text();
  return c.ok() ? std::move(*c) : nullptr;
}

TEST(ScriptedTest, LoginSignsTheNonceAndRefusesWhatIsNotABrokerLogin) {
  const std::string nonce = "n\xc3\xa9-\xe2\x82\xac";  // non-ASCII: signed as its UTF-8 bytes
  // A case with `first` is refused before a hello is sent, so its `answer` stays empty.
  struct Case {
    std::string name;
    std::function<net::awaitable<void>(WS&, const Message& hello)> answer;  // after a hello
    std::function<Message()> first;  // instead of the challenge when set
    std::string want;
  };
  const auto reply = [](Message m) {
    // The coroutine reads m from the lambda's own capture, so the lambda must outlive it; `cases`
    // holds it until the servers are gone.
    return [m](WS& ws, const Message&) -> net::awaitable<void> { co_await WriteMsg(ws, m); };
  };
  Message other_id = Msg("welcome");
  other_id.device_id = "000000001";
  Message refused = Msg("error");
  refused.code = "busy";
  refused.message = "try later";
  Message empty_nonce = Msg("challenge");
  const Case cases[] = {
      {"welcome for another device", reply(other_id), nullptr, "brokerclient: unexpected welcome"},
      {"ack instead of welcome", reply(Msg("ack")), nullptr, "brokerclient: unexpected welcome"},
      {"refusal", reply(refused), nullptr, "broker: busy: try later"},
      {"no challenge", nullptr, [] { return Msg("welcome"); }, "brokerclient: expected challenge"},
      {"empty nonce", nullptr, [=] { return empty_nonce; }, "brokerclient: expected challenge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server, so it outlives the thread that writes to it.
    base::Chan<Message> hellos(1);
    ScriptServer server([&](WS& ws) -> net::awaitable<void> {
      if (c.first) {
        co_await WriteMsg(ws, c.first());
        // Drain ends by exception, so the lines below do not run in the cases without a proper
        // challenge.
        co_await Drain(ws);
      }
      Message challenge = Msg("challenge");
      challenge.nonce = nonce;
      co_await WriteMsg(ws, challenge);
      const Message hello = co_await ReadMsg(ws);
      // Queued before the answer goes out, so the hello is there by the time Dial has returned.
      hellos.TrySend(hello);
      co_await c.answer(ws, hello);
      co_await Drain(ws);
    });
    const identity::Identity id = NewIdentity();
    auto client = Client::Dial(kBg, server.URL(), id, "host", "Bureau");
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.status().text(), c.want);
    // Empty in the two cases where the client gave up before its hello.
    if (auto hello = hellos.TryRecv()) {
      EXPECT_EQ(hello->public_key, id.PublicKeyString());
      EXPECT_EQ(hello->role, "host");
      EXPECT_EQ(hello->name, "Bureau");
      EXPECT_EQ(hello->version, 1);
      // 64 bytes of signature take 86 characters in Base64URL without padding.
      EXPECT_EQ(hello->signature.size(), 86u);
      EXPECT_TRUE(identity::Verify(id.public_key, std::string(protocol::kHelloContext) + nonce,
                                   *base::Base64URLDecode(hello->signature)));
    }
  }
}

// The frame type alone decides here: Parse gives nothing for a binary frame, whatever its bytes.
TEST(ScriptedTest, BinaryChallengeIsNotAChallenge) {
  ScriptServer server([](WS& ws) -> net::awaitable<void> {
    ws.binary(true);
    co_await ws.async_write(net::buffer(std::string("\x01")), net::use_awaitable);
    co_await Drain(ws);
  });
  auto client = Client::Dial(kBg, server.URL(), NewIdentity(), "host", "PC");
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.status().text(), "brokerclient: expected challenge");
}

TEST(ScriptedTest, LoginGivesUpAfter15SecondsOnItsClock) {
  ScriptServer server(Drain);  // accepts the WebSocket, then never says a word
  base::FakeClock clock;
  base::Status result;
  std::jthread dialer([&] {
    result = Client::Dial(kBg, server.URL(), NewIdentity(), "host", "PC", clock).status();
  });
  // Waits until Dial has set its login timer; advancing the clock earlier would not count towards
  // the limit.
  clock.WaitForTimers(1);
  clock.Advance(std::chrono::seconds(15) - std::chrono::nanoseconds(1));
  EXPECT_EQ(clock.PendingTimers(), 1u) << "still waiting just before the limit";
  clock.Advance(std::chrono::nanoseconds(1));
  // After the join the dialer no longer touches `result`, so it can be read without a lock.
  dialer.join();
  const base::Status s = result;
  EXPECT_EQ(s.code(), base::Status::Code::kDeadlineExceeded);
  EXPECT_EQ(s.text(), "context deadline exceeded");
}

TEST(ScriptedTest, FirstRequestOfEachConnectionHasRefOne) {
  for (int connection = 0; connection < 2; connection++) {
    base::Chan<std::string> refs(4);
    ScriptServer server([&](WS& ws) -> net::awaitable<void> {
      co_await Welcome(ws);
      for (;;) {
        const Message req = co_await ReadMsg(ws);
        refs.TrySend(req.ref);
        // Echoes the reference, by which the client finds the waiting request, and gives the reply
        // type that request expects.
        co_await WriteMsg(ws, Msg(req.type == "ice" ? "ice" : "ack", req.ref));
      }
    });
    auto c = MustDial(server);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(kBg, "123456789", {{"kind", "x"}}).ok());
    ASSERT_TRUE(c->RefreshICE(kBg).ok());
    // The counter belongs to the client, so the second connection starts again at "1". The server
    // queues each reference before it replies, so both are here.
    EXPECT_EQ(*refs.TryRecv(), "1");
    EXPECT_EQ(*refs.TryRecv(), "2");
  }
}

TEST(ScriptedTest, RefreshICEReplacesTheListOnlyOnSuccess) {
  const std::vector<ICEServer> old_list = {{{"stun:old"}, "", ""}};
  const std::vector<ICEServer> new_list = {{{"turn:new"}, "u", "p"}};
  Message with_list = Msg("ice");
  with_list.ice_servers = new_list;
  Message refused = Msg("error");
  refused.code = "no_ice";
  refused.message = "not now";
  struct Case {
    std::string name;
    Message reply;  // its ref is filled in
    std::string want_err;
    std::vector<ICEServer> want_list;
  };
  // A reply without a list counts as success and empties the current one; a refusal or a reply of
  // the wrong type keeps the old list.
  const Case cases[] = {
      {"new list", with_list, "", new_list},
      {"reply without a list", Msg("ice"), "", {}},
      {"refusal", refused, "broker: no_ice: not now", old_list},
      {"unexpected type", Msg("ack"), "brokerclient: unexpected \"ack\" reply", old_list},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](WS& ws) -> net::awaitable<void> {
      co_await Welcome(ws, old_list);
      Message reply = c.reply;
      // Without the request's own reference the reply would be dropped and RefreshICE would go on
      // waiting.
      reply.ref = (co_await ReadMsg(ws)).ref;
      co_await WriteMsg(ws, reply);
      co_await Drain(ws);
    });
    auto client = MustDial(server);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->ICEServers(), old_list);
    auto list = client->RefreshICE(kBg);
    if (c.want_err.empty()) {
      ASSERT_TRUE(list.ok()) << list.status().text();
      EXPECT_EQ(*list, c.want_list);
    } else {
      EXPECT_EQ(list.status().text(), c.want_err);
    }
    EXPECT_EQ(client->ICEServers(), c.want_list);
  }
}

TEST(ScriptedTest, AReplyAfterTheRequestGaveUpIsDropped) {
  ScriptServer server([&](WS& ws) -> net::awaitable<void> {
    co_await Welcome(ws);
    const Message first = co_await ReadMsg(ws);
    co_await WriteMsg(ws, Msg("signal"));  // lets the test give the first request up
    const Message second = co_await ReadMsg(ws);
    // Answers the first request after it was given up, so its reference is no longer pending.
    Message error = Msg("error", first.ref);
    error.code = "late";
    error.message = "too late";
    co_await WriteMsg(ws, error);
    // Sent after the late error: if the client had taken that one for the second request's reply,
    // the second Send would fail.
    co_await WriteMsg(ws, Msg("ack", second.ref));
    co_await Drain(ws);
  });
  auto c = MustDial(server);
  ASSERT_TRUE(c);
  auto [ctx1, cancel1] = base::WithCancel(kBg);
  // The signal comes after the first request was written, so it is cancelled while it waits
  // for its reply.
  std::jthread canceller([&, cancel = cancel1] {
    (void)c->Signals().Recv(kBg);
    cancel();
  });
  // Cancelled while waiting, the request reports ctx's error and leaves the connection alone.
  EXPECT_EQ(c->Send(ctx1, "123456789", {{"kind", "x"}}).code(), base::Status::Code::kCanceled);
  EXPECT_TRUE(c->Send(kBg, "123456789", {{"kind", "y"}}).ok());
  EXPECT_TRUE(c->Err().ok());
}

TEST(ScriptedTest, TheIncomingLimitIs65536Bytes) {
  for (const size_t size : {protocol::kMaxMessage, protocol::kMaxMessage + 1}) {
    SCOPED_TRACE(size);
    ScriptServer server([&](WS& ws) -> net::awaitable<void> {
      co_await Welcome(ws);
      Message signal = Msg("signal");
      signal.from = "111111111";
      signal.payload = R"({"p":""})";
      const size_t overhead = signal.Encode()->size();
      // Fills the frame up to exactly `size` bytes, once at the limit and once a byte above it.
      signal.payload = R"({"p":")" + std::string(size - overhead, 'x') + "\"}";
      co_await WriteMsg(ws, signal);
      co_await Drain(ws);
    });
    auto c = MustDial(server);
    ASSERT_TRUE(c);
    base::Result<Signal> s = c->Signals().Recv(kBg);
    if (size == protocol::kMaxMessage) {
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(s->from, "111111111");
      EXPECT_TRUE(c->Err().ok());
    } else {
      // The frame that is too big fails in the read itself, which ends the connection and closes
      // the queue.
      EXPECT_FALSE(s.ok()) << "the queue closed without a signal";
      EXPECT_EQ(c->Err().text(), "brokerclient: read: message too big");
    }
  }
}

TEST(ScriptedTest, ABinaryFrameEndsTheConnection) {
  ScriptServer server([](WS& ws) -> net::awaitable<void> {
    co_await Welcome(ws);
    ws.binary(true);
    co_await ws.async_write(net::buffer(std::string("\x01\x02")), net::use_awaitable);
    co_await Drain(ws);
  });
  auto c = MustDial(server);
  ASSERT_TRUE(c);
  ASSERT_EQ(base::WaitAny(kBg, {&c->Done()}), 0);
  EXPECT_EQ(c->Err().text(), "brokerclient: binary message");
  // NextSignal puts the connection's reason in place of the plain kClosed that the queue gives on
  // the next line.
  EXPECT_EQ(c->NextSignal(kBg).status().text(), "brokerclient: binary message");
  EXPECT_EQ(c->Signals().Recv(kBg).status().code(), base::Status::Code::kClosed);
  // A request made after the end reports the same reason, wrapped by ClosedError.
  const base::Status s = c->Send(kBg, "123456789", {{"kind", "x"}});
  EXPECT_EQ(s.text(), "brokerclient: connection closed: brokerclient: binary message");
}

TEST(ScriptedTest, AWaitingRequestFailsWhenTheConnectionEnds) {
  ScriptServer server([](WS& ws) -> net::awaitable<void> {
    co_await Welcome(ws);
    (void)co_await ReadMsg(ws);
    // Closes instead of replying, so the request is woken by `done` and not by its reply queue.
    co_await ws.async_close(websocket::close_reason(websocket::close_code::going_away, "restart"),
                            net::use_awaitable);
  });
  auto c = MustDial(server);
  ASSERT_TRUE(c);
  const base::Status s = c->Send(kBg, "123456789", {{"kind", "x"}});
  EXPECT_EQ(s.code(), base::Status::Code::kClosed);
  EXPECT_EQ(s.text(),
            "brokerclient: connection closed: brokerclient: read: websocket closed: status 1001 "
            "restart");
  EXPECT_TRUE(c->Done().Ready());
}

TEST(ScriptedTest, CloseSaysByeWithStatus1000) {
  base::Chan<std::pair<int, std::string>> closes(1);
  ScriptServer server([&](WS& ws) -> net::awaitable<void> {
    co_await Welcome(ws);
    try {
      co_await Drain(ws);
    } catch (const boost::system::system_error&) {
      // Drain threw because the client closed; ws.reason() then holds the code and text the client
      // sent.
      closes.TrySend(
          {ws.reason().code, std::string(ws.reason().reason.data(), ws.reason().reason.size())});
    }
  });
  auto c = MustDial(server);
  ASSERT_TRUE(c);
  c->Close();
  // Waits for the value, since the server's thread may record the close after Close has returned
  // here.
  EXPECT_EQ(*closes.Recv(kBg), (std::pair<int, std::string>{1000, "bye"}));
  EXPECT_TRUE(c->Done().Ready());
  // A close of our own also leaves a reason behind, so Err is not ok after it.
  EXPECT_FALSE(c->Err().ok());
  EXPECT_EQ(c->Signals().Recv(kBg).status().code(), base::Status::Code::kClosed);
  c->Close();  // again: nothing more happens
}

}  // namespace
}  // namespace kr::brokerclient
