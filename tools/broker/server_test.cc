// The broker server on loopback, driven by raw WebSocket clients that send what they like.
#include "tools/broker/server.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/brokerclient/client.h"
#include "tests/support/log_waiter.h"
#include "tools/broker/testing.h"

namespace kr::broker {
namespace {

using protocol::Message;

const base::Context kBg = base::Context::Background();

identity::Identity NewIdentity() { return *identity::Generate(); }

// Every field except type and ref stays at its default, so a test can compare a whole reply with
// the result.
Message Msg(std::string type, std::string ref) {
  Message m;
  m.type = std::move(type);
  m.ref = std::move(ref);
  return m;
}

// Holds one server per test. Tests call Start themselves instead of relying on SetUp, so that each
// can pass its own Config. The log goes to a waiter because the server logs from its I/O threads,
// and a test has to wait for a record to appear.
class ServerTest : public ::testing::Test {
 protected:
  void Start(Config cfg = {}) {
    // The listen address and logger replace whatever the test passed; the rest of cfg is kept.
    // Port 0 gives each server a free port, so tests running side by side do not collide, and
    // Connect asks the server which port it got.
    cfg.listen = "127.0.0.1:0";
    cfg.log = base::Logger(log_);
    auto s = Server::Start(std::move(cfg));
    ASSERT_TRUE(s.ok()) << s.status().text();
    server_ = std::move(*s);
  }

  std::unique_ptr<RawClient> Connect() {
    auto c = RawClient::Connect(server_->Port());
    // This is EXPECT and not ASSERT because gtest's fatal checks return without a value and so
    // need a void function. After a failure the caller gets null and must check for it.
    EXPECT_TRUE(c.ok()) << c.status().text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // A raw client logged in as a fresh device.
  std::unique_ptr<RawClient> LoggedIn(const identity::Identity& id = NewIdentity()) {
    auto c = Connect();
    if (!c) return nullptr;
    // The challenge is left for Login to deal with, and the welcome is taken here, so the test's
    // next read gets the answer to its own first request.
    auto welcome = c->Login(id);
    EXPECT_TRUE(welcome.ok() && welcome->type == "welcome") << welcome.status().text();
    return c;
  }

  std::shared_ptr<kr::testing::LogWaiter> log_ = std::make_shared<kr::testing::LogWaiter>();
  base::FakeClock clock_;  // for the tests that give it to the server; outlives the server
  // Members are destroyed in reverse order, so the server goes first, while the clock it may point
  // to still exists. Keep it the last member.
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, WelcomesADeviceUnderTheIDOfItsKey) {
  Start();
  const identity::Identity id = NewIdentity();
  auto c = Connect();
  ASSERT_TRUE(c);
  auto challenge = c->ReadMessage();
  ASSERT_TRUE(challenge.ok());
  EXPECT_EQ(challenge->type, "challenge");
  // The nonce is 32 random bytes: 256 bits at 6 bits per character need 43 characters of Base64URL
  // without padding.
  EXPECT_EQ(challenge->nonce.size(), 43u);

  // A second connection gets another nonce.
  auto other = Connect();
  ASSERT_TRUE(other);
  EXPECT_NE(other->ReadMessage()->nonce, challenge->nonce);

  Message hello = Msg("hello", "");
  hello.public_key = id.PublicKeyString();
  // The signed text is the context string followed by this connection's nonce, so the signature is
  // no use on a connection that was sent another nonce.
  hello.signature =
      base::Base64URLEncode(id.Sign(std::string(protocol::kHelloContext) + challenge->nonce));
  hello.role = "host";
  hello.name = "Bureau";
  hello.version = 1;
  ASSERT_TRUE(c->Send(hello).ok());
  auto welcome = c->ReadMessage();
  ASSERT_TRUE(welcome.ok());
  EXPECT_EQ(welcome->type, "welcome");
  EXPECT_EQ(welcome->device_id, id.DeviceID());
  EXPECT_TRUE(
      log_->WaitFor({"level=INFO msg=login", "id=\"" + identity::FormatID(id.DeviceID()) + "\"",
                     "role=host", "name=Bureau"}));
}

TEST_F(ServerTest, RefusesABadHelloAndCloses) {
  Start();
  const identity::Identity id = NewIdentity();
  struct Case {
    std::string name;
    std::function<void(Message&)> edit;
    std::string code;
  };
  // Each edit breaks one property of an otherwise valid hello, so the code in the answer shows
  // which check refused it. A well-formed key of another device gives bad_signature, not bad_key,
  // because the signature no longer matches the key.
  const Case cases[] = {
      {"another type", [](Message& m) { m.type = "helo"; }, "bad_hello"},
      {"version 2", [](Message& m) { m.version = 2; }, "bad_version"},
      {"no version", [](Message& m) { m.version = 0; }, "bad_version"},
      {"short key", [](Message& m) { m.public_key.pop_back(); }, "bad_key"},
      {"another key", [](Message& m) { m.public_key = NewIdentity().PublicKeyString(); },
       "bad_signature"},
      {"signature of another nonce",
       [&](Message& m) {
         m.signature =
             base::Base64URLEncode(id.Sign(std::string(protocol::kHelloContext) + "other"));
       },
       "bad_signature"},
      {"signature not base64url", [](Message& m) { m.signature = "***"; }, "bad_signature"},
      {"signature padded", [](Message& m) { m.signature += "=="; }, "bad_signature"},
      {"unknown role", [](Message& m) { m.role = "admin"; }, "bad_role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = Connect();
    ASSERT_TRUE(raw);
    auto answer = raw->Login(id, c.edit);
    ASSERT_TRUE(answer.ok()) << answer.status().text();
    EXPECT_EQ(answer->type, "error");
    EXPECT_EQ(answer->code, c.code);
    // The error message has to arrive before the close frame. The server queues the reply first
    // and closes with 1008 (policy violation) only once its writes are done.
    EXPECT_EQ(raw->Read().status().text(), "closed: status 1008 login refused");
  }
  // Frames that are no hello at all.
  for (const bool binary : {false, true}) {
    auto raw = Connect();
    ASSERT_TRUE(raw);
    // The challenge is read off first, so that the next message read is the answer to the bad
    // frame.
    ASSERT_TRUE(raw->Read().ok());
    ASSERT_TRUE((binary ? raw->SendBinary("\x01") : raw->Send("not json")).ok());
    EXPECT_EQ(raw->ReadMessage()->code, "bad_hello");
  }
  EXPECT_TRUE(log_->WaitFor({"level=WARN msg=\"login refused\"", "code=bad_signature"}));
}

TEST_F(ServerTest, AnswersBadRequestsAndKeepsTheConnection) {
  Start();
  auto raw = LoggedIn();
  ASSERT_TRUE(raw);
  // Each of these two signals fails one half of the same check: the first has a 5-character ID
  // where 9 are needed, the second a 9-character ID but no payload.
  Message short_id = Msg("signal", "1");
  short_id.to = "12345";
  short_id.payload = "{}";
  Message no_payload = Msg("signal", "2");
  no_payload.to = "123456789";
  struct Case {
    std::string frame;
    std::string ref;
    std::string message;
  };
  // The ref comes back when the message decodes. A numeric ref or a JSON array fails to decode, so
  // there is no ref to return and the reply carries an empty one.
  const Case cases[] = {
      {*short_id.Encode(), "1", "a signal needs a device ID and a payload"},
      {*no_payload.Encode(), "2", "a signal needs a device ID and a payload"},
      {*Msg("presence", "3").Encode(), "3", "unexpected message type"},
      {*Msg("hello", "4").Encode(), "4", "unexpected message type"},
      {R"({"type":"signal","ref":5})", "", "invalid message"},
      {"[]", "", "invalid message"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(raw->Send(c.frame).ok());
    auto reply = raw->ReadMessage();
    ASSERT_TRUE(reply.ok()) << c.frame;
    EXPECT_EQ(reply->type, "error") << c.frame;
    EXPECT_EQ(reply->ref, c.ref) << c.frame;
    EXPECT_EQ(reply->code, "bad_request") << c.frame;
    EXPECT_EQ(reply->message, c.message) << c.frame;
  }
  ASSERT_TRUE(raw->Send(Msg("ice", "6")).ok());
  // The whole message is compared: with no ICE servers configured, the reply must carry neither a
  // server list nor a lifetime. It also shows that the six errors before it did not end the
  // connection.
  EXPECT_EQ(*raw->ReadMessage(), Msg("ice", "6"));
}

TEST_F(ServerTest, AcceptsMessagesUpTo65536Bytes) {
  Start();
  auto raw = LoggedIn();
  ASSERT_TRUE(raw);
  const std::string head = R"({"type":"ice","ref":"1")";
  // Spaces before the closing brace pad the JSON to the exact limit without changing its meaning.
  // The head is 23 bytes, so 65536 - 23 - 1 = 65512 spaces go in.
  const std::string fits = head + std::string(protocol::kMaxMessage - head.size() - 1, ' ') + "}";
  ASSERT_EQ(fits.size(), protocol::kMaxMessage);
  ASSERT_TRUE(raw->Send(fits).ok());
  EXPECT_EQ(raw->ReadMessage()->type, "ice");

  // One more space makes the message a single byte too long. Only the first 19 characters are
  // compared, up to the status 1009 (message too big), so the reason text after it does not
  // matter.
  ASSERT_TRUE(raw->Send(head + " " + fits.substr(head.size())).ok());
  EXPECT_EQ(raw->Read().status().text().substr(0, 19), "closed: status 1009");
}

TEST_F(ServerTest, ALoginMustFinishIn15Seconds) {
  base::FakeClock& clock = clock_;
  Config cfg;
  cfg.clock = &clock;
  Start(cfg);
  // This device logs in before the clock moves, which stops its login timer. The check at the end
  // shows that the limit no longer applies to it.
  auto early = LoggedIn();
  ASSERT_TRUE(early);
  auto slow = Connect();
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Read().ok());  // the challenge, left unanswered
  // The server sets the timer on its own thread, so wait for it before moving the clock. Only the
  // slow connection's timer is pending. It must survive 15 s less 1 ns and fire on the last
  // nanosecond, which proves the exact limit.
  clock.WaitForTimers(1);
  clock.Advance(std::chrono::seconds(15) - std::chrono::nanoseconds(1));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(slow->Read().ok());
  EXPECT_TRUE(log_->WaitFor({"level=WARN msg=\"login timed out\""}));

  ASSERT_TRUE(early->Send(Msg("ice", "1")).ok());
  EXPECT_EQ(early->ReadMessage()->type, "ice") << "a logged-in device has no time limit";
}

TEST_F(ServerTest, PausesAConnectionThatSendsFasterThanItsRate) {
  base::FakeClock& clock = clock_;
  Config cfg;
  cfg.clock = &clock;
  cfg.rate = 1;
  cfg.burst = 2;
  Start(cfg);
  auto raw = LoggedIn();
  ASSERT_TRUE(raw);
  // The login leaves 2 tokens. Waiting for the first message takes one and waiting for the second
  // takes the other, so after answering "2" the server has 0 tokens and sets a timer for (1 - 0) /
  // 1 = 1 second before it reads "3".
  for (const char* ref : {"1", "2", "3"}) ASSERT_TRUE(raw->Send(Msg("ice", ref)).ok());
  EXPECT_EQ(raw->ReadMessage()->ref, "1");
  EXPECT_EQ(raw->ReadMessage()->ref, "2");
  clock.WaitForTimers(1);  // the pause before the third message is read
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(raw->ReadMessage()->ref, "3");
}

TEST_F(ServerTest, DisconnectsADeviceThatDoesNotRead) {
  Config cfg;
  // With a rate and burst this high the sender is not paused, so the queue limit is what the test
  // meets.
  cfg.rate = 1e9;
  cfg.burst = 1e9;
  cfg.max_queued = 256 * 1024;
  Start(cfg);
  const identity::Identity sleepy = NewIdentity();
  auto reader = LoggedIn(sleepy);  // never reads after its welcome
  ASSERT_TRUE(reader);
  auto sender = brokerclient::Client::Dial(kBg, "ws://" + server_->Address() + "/ws", NewIdentity(),
                                           "master", "flood");
  ASSERT_TRUE(sender.ok()) << sender.status().text();
  // The limit of 262144 bytes is 16 times 16384, but each signal also carries its JSON wrapping,
  // so at most 15 can be waiting. The loop sends more than that, because the socket buffers take
  // some before the queue starts to fill.
  const base::OrderedJson big = {{"kind", "x"}, {"pad", std::string(16384, 'p')}};
  base::Status s;
  while (s.ok()) s = (*sender)->Send(kBg, sleepy.DeviceID(), big);
  // A full queue and a device that is already gone give the sender the same answer, so the text
  // holds whichever of them ends the loop.
  EXPECT_EQ(s.text(), "broker: offline: device " + sleepy.DeviceID() + " is not online");
  EXPECT_TRUE(log_->WaitFor({"level=WARN msg=\"slow reader disconnected\""}));
  // The sender's own connection must survive the failure of its target.
  EXPECT_TRUE((*sender)->Err().ok());
  while (reader->Read().ok()) {
  }  // what was sent before the broker gave up, then the end
}

TEST_F(ServerTest, ANewLoginClosesTheOldConnectionWith4000) {
  Start();
  const identity::Identity id = NewIdentity();
  auto first = LoggedIn(id);
  auto second = LoggedIn(id);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Read().status().text(), "closed: status 4000 replaced by a new login");
  // The newer connection has to keep working after the old one has closed and left the hub under
  // the same ID.
  ASSERT_TRUE(second->Send(Msg("ice", "1")).ok());
  EXPECT_EQ(second->ReadMessage()->type, "ice");
}

TEST_F(ServerTest, ServesOnlyTheBrokerPath) {
  Start();
  EXPECT_FALSE(RawClient::Connect(server_->Port(), "/").ok());
  // The path must match exactly, so a longer path that starts with "/ws" is refused, while a query
  // string after it is ignored.
  EXPECT_FALSE(RawClient::Connect(server_->Port(), "/ws/x").ok());
  auto with_query = RawClient::Connect(server_->Port(), "/ws?v=1");
  ASSERT_TRUE(with_query.ok());
  EXPECT_EQ((*with_query)->ReadMessage()->type, "challenge");
}

TEST_F(ServerTest, ServesTheBrowserMasterWithItsSecurityHeaders) {
  Start();
  auto page = Fetch(server_->Port(), "GET", "/");
  ASSERT_TRUE(page.ok()) << page.status().text();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page->headers["content-security-policy"],
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
            "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(page->headers["x-frame-options"], "DENY");
  EXPECT_EQ(page->headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(page->headers["referrer-policy"], "no-referrer");
  EXPECT_EQ(page->headers["cache-control"], "no-cache");
  // A plain request gets one response, after which the server ends the connection, so the header
  // has to announce that.
  EXPECT_EQ(page->headers["connection"], "close");
  // The script is loaded from a file because the policy above, script-src 'self', makes browsers
  // refuse inline scripts.
  EXPECT_NE(page->body.find("<script type=\"module\" src=\"/static/app.js\">"), std::string::npos);

  // Every file the page names is served, with the type its name gives and the same headers.
  struct File {
    std::string path, type;
  } files[] = {
      {"/static/app.js", "text/javascript; charset=utf-8"},
      {"/static/style.css", "text/css; charset=utf-8"},
      {"/static/logo.png", "image/png"},
  };
  for (const File& f : files) {
    EXPECT_NE(page->body.find("\"" + f.path + "\""), std::string::npos) << f.path;
    auto r = Fetch(server_->Port(), "GET", f.path);
    ASSERT_TRUE(r.ok()) << r.status().text();
    EXPECT_EQ(r->status, 200) << f.path;
    EXPECT_EQ(r->headers["content-type"], f.type);
    EXPECT_EQ(r->headers["content-security-policy"], page->headers["content-security-policy"]);
    EXPECT_EQ(r->headers["x-content-type-options"], "nosniff");
    EXPECT_FALSE(r->body.empty()) << f.path;
  }

  auto head = Fetch(server_->Port(), "HEAD", "/");
  ASSERT_TRUE(head.ok()) << head.status().text();
  EXPECT_EQ(head->status, 200);
  // HEAD has to announce the length that GET would send while sending no body itself.
  EXPECT_EQ(head->headers["content-length"], std::to_string(page->body.size()));
  EXPECT_EQ(head->body, "");
  auto with_query = Fetch(server_->Port(), "GET", "/?from=bookmark");
  ASSERT_TRUE(with_query.ok()) << with_query.status().text();
  EXPECT_EQ(with_query->body, page->body);
}

TEST_F(ServerTest, AnswersEveryOtherPlainRequestWithNotFound) {
  Start();
  // Headers of a complete WebSocket upgrade. Sent to a path that otherwise serves a file, they
  // must give 404, neither the file nor a WebSocket.
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string method, target, headers;
  } cases[] = {
      {"GET", "/index.html"},
      {"GET", "/static/"},
      {"GET", "/static/nothing.js"},
      {"GET", "/static/app.js/"},
      {"GET", "/static/../index.html"},
      {"GET", "/static//app.js"},
      {"GET", "/STATIC/app.js"},
      {"GET", "/app.js"},
      {"GET", "/ws"},
      {"POST", "/"},
      {"PUT", "/static/app.js"},
      {"OPTIONS", "/"},
      {"GET", "/", upgrade},
      {"GET", "/static/app.js", upgrade},
  };
  // Paths count exactly as written: another case, a doubled or trailing slash or a dot segment is
  // not mapped to a file. "/ws" is here too, because without the upgrade headers it is a plain
  // request.
  for (const Case& c : cases) {
    auto r = Fetch(server_->Port(), c.method, c.target, c.headers);
    ASSERT_TRUE(r.ok()) << c.method << " " << c.target << ": " << r.status().text();
    EXPECT_EQ(r->status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r->body, "not found\n") << c.method << " " << c.target;
    EXPECT_EQ(r->headers.count("content-security-policy"), 0u) << c.method << " " << c.target;
  }
  // The broker's own path still logs devices in.
  EXPECT_TRUE(LoggedIn());
}

TEST_F(ServerTest, StopsWithConnectionsInEveryState) {
  Start();
  auto logged_in = LoggedIn();
  auto in_login = Connect();
  ASSERT_TRUE(logged_in && in_login);
  // Destroys the server while one client is logged in and the other has not answered its
  // challenge. Both must see their connection end.
  server_.reset();
  EXPECT_FALSE(logged_in->Read().ok());
  base::Result<std::string> r = in_login->Read();  // the challenge may still come first
  // Only the challenge can come before the end, because this client sent no hello, so one more
  // read is enough.
  if (r.ok()) r = in_login->Read();
  EXPECT_FALSE(r.ok());
}

TEST(ServerStartTest, ReportsWhatStopsItFromServing) {
  // This server stays alive for the whole test, so that the case which listens on its address
  // finds the port taken.
  auto first = Server::Start(Config{.listen = "127.0.0.1:0"});
  ASSERT_TRUE(first.ok());
  struct Case {
    Config cfg;
    std::string want;
  };
  // The expected texts are prefixes, since some errors go on with a detail from the system.
  // "localhost:80" fails because the address must be a numeric IP. A rate of 0 has to be refused
  // because the pause between messages is computed by dividing by it.
  Case cases[] = {
      {{.listen = "localhost:80"}, "broker: invalid listen address \"localhost:80\""},
      {{.listen = "127.0.0.1"}, "broker: invalid listen address \"127.0.0.1\""},
      {{.listen = (*first)->Address()}, "broker: listen " + (*first)->Address()},
      {{.listen = "127.0.0.1:0", .cert_file = "/nonexistent.pem"},
       "broker: TLS needs both a certificate and a key"},
      {{.listen = "127.0.0.1:0", .cert_file = "/nonexistent.pem", .key_file = "/k.pem"},
       "broker: certificate /nonexistent.pem"},
      {{.listen = "127.0.0.1:0", .ice = {.turn = {"turn:x"}}},
       "broker: TURN servers need a shared secret"},
      {{.listen = "127.0.0.1:0", .rate = 0}, "broker: threads, rate and burst must be positive"},
  };
  for (Case& c : cases) {
    auto s = Server::Start(std::move(c.cfg));
    ASSERT_FALSE(s.ok()) << c.want;
    EXPECT_TRUE(s.status().text().starts_with(c.want)) << s.status().text();
  }
}

}  // namespace
}  // namespace kr::broker
