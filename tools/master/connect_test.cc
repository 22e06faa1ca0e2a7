// connect against the host's peer link (Accept on webrtcbin) through the real broker on
// loopback. Runs inside a private network namespace (see CMakeLists.txt): loopback is the only
// interface, so nothing can leave the machine. Every wait is for an event; the real-time limit
// is only a guard against a hung test.
#include "tools/master/connect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/notification.h"
#include "internal/control/file_message.h"
#include "internal/identity/identity.h"
#include "internal/peerlink/payload.h"
#include "internal/peerlink/peerlink.h"
#include "internal/peerlink/reject.h"
#include "tests/support/network.h"
#include "tools/broker/server.h"
#include "tools/master/cli.h"
#include "tools/master/file_sender.h"
#include "tools/master/offerer.h"
#include "tools/master/profile.h"

namespace kr::master {
namespace {

namespace fs = std::filesystem;
using control::FileMsg;
using namespace std::chrono_literals;

// Guarded() multiplies this by ten, so the limit in force is 600 s.
constexpr auto kGuard = 60s;

// A guard context for one test step.
base::Context Guarded() {
  // Built on the first call and returned by later ones, so the 600 s run once for the whole
  // process and are not renewed for each step or test.
  static base::Context ctx =
      base::WithTimeout(base::Context::Background(), base::RealClock(), 10 * kGuard).first;
  return ctx;
}

// The master's half: Connect on a task of its own, with what it printed.
class Master {
 public:
  // The task captures copies of me, host and options, so the caller's objects may change or go
  // away while Connect runs. It also captures this, so a Master has to stay where it was built
  // until the task ends.
  Master(const identity::Identity& me, const PairedHost& host, ConnectOptions options)
      : task_([this, me, host, options] {
          result_ = Connect(Guarded(), me, host, options, out_, err_);
          // Comes after the assignment to result_, so whoever sees the notification finds the
          // status in place.
          done_.Notify();
        }) {}
  // Waits for Connect to return.
  base::Status Wait() {
    // An EXPECT and not an ASSERT, so the join below is still reached on a timeout. Connect runs
    // under the same context and is told to stop by the same expiry.
    EXPECT_TRUE(done_.WaitForNotification(Guarded())) << "connect still running";
    // Once joined, result_, out_ and err_ have no other user and can be read without a lock. Call
    // Wait once per Master: joining a thread that is already joined throws std::system_error.
    task_.join();
    return result_;
  }
  // Call out() and err() after Wait(): Connect writes the streams from its own thread, and nothing
  // here locks them.
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_, err_;
  base::Status result_;
  base::Notification done_;
  // Declared last on purpose: the thread starts in the constructor and uses the members above, so
  // they must exist before it. Destruction goes the other way, and the jthread joins before the
  // streams and the status are destroyed.
  std::jthread task_;
};

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kr::testing::OnlyLoopback());

    broker::Config cfg;
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the real address
    // is read back from Address() for url_.
    cfg.listen = "127.0.0.1:0";
    cfg.log = base::Logger(std::make_shared<base::MemorySink>());
    auto server = broker::Server::Start(std::move(cfg));
    ASSERT_TRUE(server.ok()) << server.status().text();
    server_ = std::move(*server);
    url_ = "ws://" + server_->Address() + "/ws";
    // The host logs in here, before a test body can start a Master, so an offer finds it already
    // at the broker.
    auto h = brokerclient::Client::Dial(Guarded(), url_, host_id_, "host", "Bureau");
    ASSERT_TRUE(h.ok()) << h.status().text();
    host_ = std::move(*h);
  }

  // What the master would have kept from pairing. The key belongs to host_id_, the identity that
  // HostOptions() signs with, so an answer made with unchanged HostOptions() passes the master's
  // check.
  PairedHost Paired() const {
    return {.id = host_id_.DeviceID(), .key = host_id_.PublicKeyString(), .name = "Bureau"};
  }
  ConnectOptions Options() const { return {.broker = url_, .name = "Laptop", .loopback = true}; }

  // The next signal the host receives; the master's offer in these tests.
  brokerclient::Signal NextSignal() {
    // A function that returns a value cannot use ASSERT, so a failed receive is reported and an
    // empty signal returned, on which the caller's later steps fail.
    auto s = host_->Signals().Recv(Guarded());
    EXPECT_TRUE(s.ok()) << s.status().text();
    return s.ok() ? *s : brokerclient::Signal{};
  }

  // The sign callback holds this, so the options must not outlive the fixture. peer_key is the
  // master's public key, the counterpart of the host key in Paired().
  peerlink::Options HostOptions() {
    return {.include_loopback = true,
            .sign = [this](std::string_view m) { return host_id_.Sign(m); },
            .peer_key = master_id_.public_key};
  }

  // gtest builds a new fixture for each test, so both key pairs are fresh every time and nothing
  // carries over between tests.
  identity::Identity host_id_ = *identity::Generate();
  identity::Identity master_id_ = *identity::Generate();
  std::unique_ptr<broker::Server> server_;
  std::string url_;
  // Declared after server_, so it is destroyed first and the client is gone before its broker.
  std::unique_ptr<brokerclient::Client> host_;
};

TEST_F(ConnectTest, TheHostAcceptsTheSignedOfferAndControlMessagesFlowBothWays) {
  // The pipe plays the command input: the test writes to commands[1] and Connect reads
  // commands[0]. Both ends stay open until Connect has returned, so the session does not meet an
  // end of input halfway.
  int commands[2];
  ASSERT_EQ(::pipe(commands), 0);
  ConnectOptions options = Options();
  options.kf = true;
  options.quality = "speed";
  options.clip = "bonjour <&>";
  options.commands_fd = commands[0];
  Master master(master_id_, Paired(), options);

  const brokerclient::Signal offer = NextSignal();
  EXPECT_EQ(offer.from, master_id_.DeviceID());
  auto payload = peerlink::DecodePayload(offer.payload);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->kind, "offer");
  // This value ties later signals to this offer; the notice test below sends it back as "session".
  EXPECT_EQ(payload->session.size(), 32u);
  // Non-trickle, and what the host's video track needs.
  EXPECT_NE(payload->sdp.find("a=candidate:"), std::string::npos) << payload->sdp;
  EXPECT_NE(payload->sdp.find("m=video"), std::string::npos);
  EXPECT_NE(payload->sdp.find("H264/90000"), std::string::npos);
  EXPECT_NE(payload->sdp.find("packetization-mode=1"), std::string::npos);
  EXPECT_NE(payload->sdp.find("profile-level-id=42e01f"), std::string::npos);
  EXPECT_NE(payload->sdp.find("a=recvonly"), std::string::npos);
  // Lost video packets are asked for again, to come on an rtx stream.
  EXPECT_NE(payload->sdp.find("a=rtcp-fb:96 nack\r\n"), std::string::npos) << payload->sdp;
  // The payload type of the rtx stream is left open by \d+, but its apt parameter must name 96,
  // the type that the nack line above belongs to.
  EXPECT_TRUE(std::regex_search(payload->sdp, std::regex("a=fmtp:\\d+ apt=96\r\n")))
      << payload->sdp;

  // Hands channels from the link's callback to the test thread. It is declared before the session,
  // so it outlives the session whose callback refers to it.
  base::Chan<std::shared_ptr<peerlink::DataChannel>> others(4);
  peerlink::Options host_options = HostOptions();
  host_options.on_data_channel = [&](std::shared_ptr<peerlink::DataChannel> c) {
    others.TrySend(std::move(c));
  };
  auto session =
      peerlink::Accept(Guarded(), *host_, offer.from, offer.from_key, offer.payload, host_options);
  ASSERT_TRUE(session.ok()) << session.status().text();
  // "control" is reached through Session::Control(), so the channel that arrives by the callback
  // is the other one the master opened.
  auto files = others.Recv(Guarded());
  ASSERT_TRUE(files.ok());
  EXPECT_EQ((*files)->Label(), "files");

  base::Chan<std::string> received(16);
  peerlink::DataChannel& control = (*session)->Control();
  control.OnMessage([&](std::string m) { received.TrySend(std::move(m)); });
  for (const char* want : {R"({"t":"kf"})", R"({"t":"quality","mode":"speed"})",
                           R"({"t":"clip","text":"bonjour \u003c\u0026\u003e"})"}) {
    EXPECT_EQ(*received.Recv(Guarded()), want);
  }
  // Lines of the command input go out as they are, in order.
  const std::string lines = "{\"t\":\"mm\",\"x\":0.5,\"y\":0.5}\r\n\n{\"t\":\"anything\"}\n";
  // One write carries three cases: a line ended by \r\n arrives without the \r, the empty line is
  // not sent at all, and a message of unknown type passes unchecked. Three line ends therefore
  // give two messages.
  ASSERT_EQ(::write(commands[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  EXPECT_EQ(*received.Recv(Guarded()), R"({"t":"mm","x":0.5,"y":0.5})");
  EXPECT_EQ(*received.Recv(Guarded()), R"({"t":"anything"})");

  const std::string info = R"({"t":"info","engine":"x11","w":1280,"h":720,"name":"Bureau"})";
  ASSERT_TRUE(control.Send(info).ok());
  ASSERT_TRUE(control.Send(R"({"t":"clip","text":"a\nb"})").ok());
  // This message is what lets Wait() below return, since no duration was set; it must follow the
  // messages whose output is checked.
  ASSERT_TRUE(control.Send(R"({"t":"bye","reason":"local"})").ok());
  EXPECT_TRUE(master.Wait().ok()) << master.err();
  // The output is the host's text unchanged. The \n in the clip text is a backslash and a letter
  // in a raw string, so the message still takes a single line, and "bye" is printed before Connect
  // leaves.
  EXPECT_EQ(master.out(), info + "\n" + R"({"t":"clip","text":"a\nb"})" + "\n" +
                              R"({"t":"bye","reason":"local"})" + "\n");
  EXPECT_NE(master.err().find("connected\n"), std::string::npos) << master.err();
  ::close(commands[1]);
  ::close(commands[0]);
}

TEST_F(ConnectTest, TheInputScriptIsPointerThenKeyboard) {
  ConnectOptions options = Options();
  options.input = true;
  Master master(master_id_, Paired(), options);
  const brokerclient::Signal offer = NextSignal();
  auto session =
      peerlink::Accept(Guarded(), *host_, offer.from, offer.from_key, offer.payload, HostOptions());
  ASSERT_TRUE(session.ok()) << session.status().text();
  // Room for 16 messages against the six expected, so the callback's TrySend does not run out of
  // space while the test thread is still comparing.
  base::Chan<std::string> received(16);
  (*session)->Control().OnMessage([&](std::string m) { received.TrySend(std::move(m)); });
  // A press carries "d":true and a release leaves the field out. Both releases are part of the
  // script, so neither the button nor the key stays held on the host.
  for (const char* want : {R"({"t":"mm","x":0.25,"y":0.25})", R"({"t":"mm","x":0.5,"y":0.5})",
                           R"({"t":"mb","d":true})", R"({"t":"mb"})",
                           R"({"t":"key","d":true,"c":"KeyA"})", R"({"t":"key","c":"KeyA"})"}) {
    EXPECT_EQ(*received.Recv(Guarded()), want);
  }
  // The host closing "control" ends the session without an error.
  (*session)->Control().Close();
  EXPECT_TRUE(master.Wait().ok()) << master.err();
  EXPECT_NE(master.err().find("connection closed"), std::string::npos) << master.err();
}

TEST_F(ConnectTest, LeavesTheGivenTimeAfterTheHostsFirstMessage) {
  ConnectOptions options = Options();
  // Short on purpose: if the time ran from the start of Connect, the session would end before it
  // was set up and Accept would fail.
  options.duration = 1ms;
  Master master(master_id_, Paired(), options);
  const brokerclient::Signal offer = NextSignal();
  auto session =
      peerlink::Accept(Guarded(), *host_, offer.from, offer.from_key, offer.payload, HostOptions());
  ASSERT_TRUE(session.ok()) << session.status().text();
  base::Notification closed;
  (*session)->Control().OnClose([&] { closed.Notify(); });
  // Starts the 1 ms. The host sends no "bye" and does not close the channel, so the duration is
  // what ends this session.
  ASSERT_TRUE((*session)->Control().Send(R"({"t":"info"})").ok());
  EXPECT_TRUE(master.Wait().ok()) << master.err();
  EXPECT_EQ(master.out(), "{\"t\":\"info\"}\n");
  // The host sees the master go.
  EXPECT_TRUE(closed.WaitForNotification(Guarded()));
}

TEST_F(ConnectTest, AnAnswerNotSignedByThePairedHostIsRefused) {
  const identity::Identity other = *identity::Generate();
  const std::function<std::string(std::string_view)> signers[] = {
      nullptr,                                            // unsigned
      [&](std::string_view m) { return other.Sign(m); },  // another key
  };
  // Both rounds use the same broker, host login and master identity; a new Master makes a new
  // offer each time.
  for (const auto& sign : signers) {
    Master master(master_id_, Paired(), Options());
    const brokerclient::Signal offer = NextSignal();
    peerlink::Options host_options = HostOptions();
    host_options.sign = sign;
    // Accept cannot succeed here, because the master leaves instead of connecting. This context
    // lets the test end it without waiting for the guard.
    auto [ctx, cancel] = base::WithCancel(Guarded());
    std::optional<base::Result<std::unique_ptr<peerlink::Session>>> session;
    // Accept blocks while it waits for the connection, so it needs its own thread while the test
    // waits for the master. The init capture gives the thread its own copy of ctx, and the
    // optional holds the result until it is built.
    std::jthread host([&, ctx = ctx] {
      session.emplace(
          peerlink::Accept(ctx, *host_, offer.from, offer.from_key, offer.payload, host_options));
    });
    EXPECT_EQ(master.Wait().text(), "master: the answer is not signed by the paired host");
    // Only after the master has judged the answer: cancelling earlier could stop Accept before it
    // had sent one.
    cancel();
    // The thread writes session, so it must be joined before the result is read.
    host.join();
    EXPECT_FALSE(session->ok());
  }
}

TEST_F(ConnectTest, NoticesArePrintedAndARefusalEndsWithItsReason) {
  Master master(master_id_, Paired(), Options());
  const brokerclient::Signal offer = NextSignal();
  const std::string session = peerlink::DecodePayload(offer.payload)->session;
  // A notice for another offer and one about the PC are no answer to this one.
  ASSERT_TRUE(
      host_->Send(Guarded(), offer.from, {{"kind", "confirming"}, {"session", "another"}}).ok());
  // This notice names no session. It shows up in err as a plain notice line, and Connect keeps
  // waiting for its answer.
  ASSERT_TRUE(host_->Send(Guarded(), offer.from, {{"kind", "free"}}).ok());
  ASSERT_TRUE(
      host_->Send(Guarded(), offer.from, {{"kind", "confirming"}, {"session", session}}).ok());
  // The refusal is what ends Connect. Its since value is in Unix seconds: 1740787200 is midnight
  // UTC on 2025-03-01, and the remaining 37230 s are 10 h 20 min 30 s, which gives the time in the
  // expected text.
  peerlink::RejectWith(Guarded(), *host_, offer,
                       {.reason = "busy", .by = "Laptop 2", .since = 1740824430});
  EXPECT_EQ(master.Wait().text(),
            "master: offer refused (busy by \"Laptop 2\" since 2025-03-01T10:20:30Z)");
  EXPECT_NE(master.err().find("notice: {\"kind\":\"free\"}\n"), std::string::npos) << master.err();
  const size_t waiting = master.err().find("waiting for the person at the PC");
  EXPECT_NE(waiting, std::string::npos) << master.err();
  // Searching again from one past the first hit proves that the line was printed once, though two
  // "confirming" notices were sent.
  EXPECT_EQ(master.err().find("waiting for the person at the PC", waiting + 1), std::string::npos)
      << "only the notice for this offer counts";
}

// The file protocol's text half against a host that plays the receiver's answers (the peer
// link hands the host text messages only).
class FileTest : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    // The process ID keeps parallel runs apart, and remove_all clears what an earlier process with
    // the same ID may have left.
    dir_ = fs::temp_directory_path() / ("kr-connect-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "report.pdf").string();
    // These three bytes fix the values the tests expect: size 3 and the digest kAbcID.
    ASSERT_TRUE(base::WriteFile(path_, "abc").ok());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a session with -send and answers the master's "start" with `reply`; returns the start
  // message and the master's result.
  std::pair<FileMsg, base::Status> Transfer(Master& master, const FileMsg& reply,
                                            const FileMsg& after_end) {
    const brokerclient::Signal offer = NextSignal();
    base::Chan<std::shared_ptr<peerlink::DataChannel>> others(4);
    peerlink::Options host_options = HostOptions();
    // Set before Accept, which takes the options, so that the "files" channel is not missed.
    host_options.on_data_channel = [&](std::shared_ptr<peerlink::DataChannel> c) {
      others.TrySend(std::move(c));
    };
    auto session = peerlink::Accept(Guarded(), *host_, offer.from, offer.from_key, offer.payload,
                                    host_options);
    EXPECT_TRUE(session.ok()) << session.status().text();
    auto files = others.Recv(Guarded());
    EXPECT_TRUE(files.ok());
    base::Chan<std::string> received(16);
    (*files)->OnMessage([&](std::string m) { received.TrySend(std::move(m)); });
    auto start = control::DecodeFileMsg(*received.Recv(Guarded()));
    EXPECT_TRUE(start.ok());
    EXPECT_TRUE((*files)->Send(control::EncodeFileMsg(reply)).ok());
    // A "ready" leads on to "end" and the final reply. With another reply the master gives up by
    // itself, so after_end is not used and no "bye" is needed.
    if (reply.t == "ready") {
      // The next text message has to be "end". File data would not show up here, so this proves
      // the order of the text messages and not the contents.
      EXPECT_EQ(control::DecodeFileMsg(*received.Recv(Guarded()))->t, "end");
      EXPECT_TRUE((*files)->Send(control::EncodeFileMsg(after_end)).ok());
      // The session goes on after the file; the host ends it.
      EXPECT_TRUE((*session)->Control().Send(R"({"t":"bye","reason":"local"})").ok());
    }
    // Waits while the session is still in scope, so the link stays up until the master has
    // finished with it.
    base::Status result = master.Wait();
    // If the start message did not decode, an empty one is returned, so the caller's comparison
    // fails instead of reading a missing value.
    return {start.ok() ? *start : FileMsg{}, result};
  }

  fs::path dir_;
  std::string path_;
};

// SHA-256 of "abc".
constexpr char kAbcID[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST_F(FileTest, AFileTheHostAlreadyHoldsIsOnlyEnded) {
  ConnectOptions options = Options();
  options.send = path_;
  Master master(master_id_, Paired(), options);
  // Offset 3 in a file of 3 bytes leaves 3 - 3 = 0 to send, so SendFile skips its data loop and
  // goes straight to "end". The host's "done" names the file differently, as if report.pdf were
  // taken.
  auto [start, result] = Transfer(master, {.t = "ready", .id = kAbcID, .offset = 3},
                                  {.t = "done", .id = kAbcID, .name = "report (2).pdf"});
  // The host is told the base name alone; the master's directory stays out of the message.
  EXPECT_EQ(start, (FileMsg{.t = "start", .id = kAbcID, .name = "report.pdf", .size = 3}));
  EXPECT_TRUE(result.ok()) << result.text();
  EXPECT_NE(master.err().find("file sent: " + path_ +
                              " saved as \"report (2).pdf\" (3 bytes, continued from 3)\n"),
            std::string::npos)
      << master.err();
}

TEST_F(FileTest, TheHostsRefusalEndsTheSession) {
  ConnectOptions options = Options();
  options.send = path_;
  Master master(master_id_, Paired(), options);
  // The empty third argument is never sent, because the reply is not "ready". The reason text
  // travels through Refused() into the status of Connect.
  auto [start, result] =
      Transfer(master, {.t = "error", .id = kAbcID, .reason = "not_allowed"}, {});
  EXPECT_EQ(start.id, kAbcID);
  EXPECT_EQ(result.text(), "master: file not sent (not_allowed)");
}

TEST(OffererTest, OfferersMadeAndClosedInARowLeaveNoDescriptorBehind) {
  ASSERT_TRUE(kr::testing::OnlyLoopback());
  auto one = [] {
    auto offerer = Offerer::Make({.loopback_only = true});
    ASSERT_TRUE(offerer.ok()) << offerer.status().text();
    ASSERT_TRUE((*offerer)->Offer(Guarded()).ok());  // gathered: its sockets are open
    (*offerer)->Close();
  };
  // The directory iterator holds a descriptor of its own while counting. It is included in both
  // counts, so the comparison is not affected.
  auto descriptors = [] {
    const fs::directory_iterator fds("/proc/self/fd");
    return std::distance(begin(fds), end(fds));
  };
  one();  // GStreamer keeps a few descriptors of its own after its first use
  const auto before = descriptors();
  for (int i = 0; i < 5; ++i) one();
  // At most, not equal: a descriptor from the warm-up may close later, which is no leak. One
  // descriptor left per round would raise the count by five.
  EXPECT_LE(descriptors(), before);
}

TEST(FileIDTest, IsTheContentsDigest) {
  const fs::path path = fs::temp_directory_path() / ("kr-fileid-" + std::to_string(::getpid()));
  ASSERT_TRUE(base::WriteFile(path.string(), "").ok());
  EXPECT_EQ(*FileID(path.string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  fs::remove(path);
  // The file is gone, so open fails with ENOENT, and FileID hands that status up in a form callers
  // can test for.
  EXPECT_TRUE(FileID(path.string()).status().IsNotExist());
}

// The command line: a host that is not paired, and flags that do not parse.
TEST(ConnectCommandTest, RefusesWhatItCannotUse) {
  const fs::path dir = fs::temp_directory_path() / ("kr-connect-cli-" + std::to_string(::getpid()));
  // Starting without the directory guarantees that no paired host is stored, which the "not
  // paired" case relies on.
  fs::remove_all(dir);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  // Status 2 is for a command line that does not parse, 1 for one that parses but cannot be
  // carried out. 123456789 is not paired either, yet its bad flags give 2, so flags are checked
  // before the pairing is looked up. "0s" is refused although a zero duration in ConnectOptions
  // means no limit.
  const Case cases[] = {
      {{"connect", "-dir", dir.string()}, 2, kUsage},
      {{"connect", "123 456 789", "-dir", dir.string()},
       1,
       "error: master: not paired with 123 456 789"},
      {{"connect", "12345", "-dir", dir.string()}, 1, "error: identity: a device ID has 9 digits"},
      {{"connect", "123456789", "-for", "soon", "-dir", dir.string()},
       2,
       "invalid duration \"soon\" for -for"},
      {{"connect", "123456789", "-for", "0s", "-dir", dir.string()}, 2, "invalid duration"},
      {{"connect", "123456789", "-quality", "best", "-dir", dir.string()},
       2,
       "-quality is auto, speed or quality"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    std::istringstream in;
    EXPECT_EQ(Main(c.args, out, err, in), c.status) << err.str();
    // rfind with position 0 can match at the start alone, so this is a prefix test and text after
    // the expected start is allowed.
    EXPECT_EQ(err.str().rfind(c.err_start, 0), 0u) << err.str();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kr::master
