// The control socket of a running host: requests and replies, bad input, the pairing
// conversation, the refusal of a second host and of other users, and the client call.
#include "internal/host/ctl.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/host/ctl_conn.h"
#include "internal/host/pairing_fixture.h"

namespace kr::host {
namespace {

using namespace std::chrono_literals;
using identity::FormatID;

// One client connection, with every wait guarded against a hung test.
class Client {
 public:
  // A failed dial is recorded and leaves conn_ null, so a host must be listening before a test
  // makes a Client.
  explicit Client(const std::string& path) {
    auto c = CtlConn::Dial(Guard(), path);
    EXPECT_TRUE(c.ok()) << c.status().text();
    if (c.ok()) conn_ = std::move(*c);
  }
  // Cancels the guard, so its timer does not outlive the client.
  ~Client() { guard_.second(); }

  void Write(const std::string& line) { EXPECT_TRUE(conn_->WriteLine(Guard(), line).ok()); }
  // The next line, or the error that ended the stream.
  base::Result<std::string> Read() { return conn_->ReadLine(Guard()); }
  // A failed read is recorded and gives null JSON, so the comparison that follows fails as well
  // instead of throwing on missing text.
  base::Json ReadJSON() {
    auto line = Read();
    EXPECT_TRUE(line.ok()) << line.status().text();
    return line.ok() ? base::Json::parse(*line) : base::Json();
  }
  // Drops the connection, which the server sees as the end of the stream.
  void Close() { conn_.reset(); }

 private:
  const base::Context& Guard() { return guard_.first; }
  // One deadline for the client's whole life, on the real clock, so advancing the test's clock
  // does not trigger it.
  std::pair<base::Context, base::CancelFunc> guard_ =
      base::WithTimeout(base::Context::Background(), base::RealClock(), master::testing::kGuard);
  std::unique_ptr<CtlConn> conn_;
};

// A socket at path whose file stays behind, as a host that died leaves it.
void LeaveStaleSocket(const std::string& path) {
  // The descriptor closes when the function returns, but nothing unlinks the file.
  auto fd = ListenUnix(path);
  ASSERT_TRUE(fd.ok()) << fd.status().text();
}

// Runs against a real host on the fixture's control path. Ask makes a new connection for each
// request, since the server closes after one reply.
class CtlTest : public PairingFixture {
 protected:
  // One request line and its reply, as JSON.
  base::Json Ask(const std::string& line) {
    Client c(CtlPath());
    c.Write(line);
    base::Json reply = c.ReadJSON();
    // A second read must fail: the server has closed the connection, so nothing follows the reply.
    EXPECT_FALSE(c.Read().ok()) << "one reply per connection";
    return reply;
  }
};

TEST_F(CtlTest, StatusIsOneLineAndTheSocketIsPrivate) {
  StartHost();
  struct stat st {};
  ASSERT_EQ(::stat(CtlPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Access for the owner alone, as set by the server's chmod after listening.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  base::Json reply = Ask(R"({"cmd":"status"})");
  // Comparing the whole object also proves that found, session and waiting are left out when they
  // have nothing to say.
  EXPECT_EQ(reply, base::Json::parse(R"({"ok":true,"id":")" + HostID() +
                                     R"(","name":"Bureau","online":true})"));
  // The same request through the client call must decode to the same values.
  auto call = CtlCall(CtlPath(), {.cmd = "status"});
  ASSERT_TRUE(call.err.ok()) << call.err.text();
  EXPECT_EQ(call.reply, (CtlReply{.ok = true, .id = HostID(), .name = "Bureau", .online = true}));
}

TEST_F(CtlTest, StatusOfAnOfflineIdleHostHasOnlyItsIDAndName) {
  Config cfg = HostConfig();
  cfg.broker_url = "ws://127.0.0.1:1/ws";  // nothing listens there
  StartHost(std::move(cfg), /*online=*/false);
  // "online" is missing rather than false, as ToJSON writes it just when true.
  EXPECT_EQ(Ask(R"({"cmd":"status"})"),
            base::Json::parse(R"({"ok":true,"id":")" + HostID() + R"(","name":"Bureau"})"));
}

TEST_F(CtlTest, RequestsRepliesAndTheirEffects) {
  // Paired before the host starts, so the cases below have one known master, 123456789, and can
  // use 987654321 as the unknown one.
  ASSERT_TRUE(store_->Pair("123456789", "key", "Anna").ok());
  StartHost();
  // 128 digits "A" decode to 64 bytes of 0xaa, which also shows that upper case is accepted.
  // Without two of them, 126 digits make 63 bytes: valid hexadecimal of the wrong size.
  const std::string upper(128, 'A');
  // check looks at the store after the reply; it is null where the reply alone matters.
  struct Case {
    std::string request, reply;
    std::function<void()> check;
  };
  // The order counts, for all cases share one host and store. The failed "abc" must leave the
  // earlier secret in place, the rights are changed while the master is still paired, and the
  // revoke comes after that.
  const std::vector<Case> cases = {
      {R"({"cmd":"set-idle","idle":-5})", R"({"ok":true})",
       [&] { EXPECT_EQ(store_->IdleTimeout(), 0min); }},
      {R"({"cmd":"set-idle","idle":15})", R"({"ok":true})",
       [&] { EXPECT_EQ(store_->IdleTimeout(), 15min); }},
      {R"({"cmd":"set-secret","secret":")" + upper + R"("})", R"({"ok":true})",
       [&] { EXPECT_EQ(store_->PairingSecret(), std::string(64, '\xaa')); }},
      {R"({"cmd":"set-secret","secret":"abc"})", R"({"ok":false,"error":"bad secret"})",
       [&] { EXPECT_TRUE(store_->PairingSecret()); }},
      {R"({"cmd":"set-secret","secret":")" + upper.substr(2) + R"("})",
       R"({"ok":false,"error":"bad secret"})", nullptr},
      {R"({"cmd":"set-secret"})", R"({"ok":true})", [&] { EXPECT_FALSE(store_->PairingSecret()); }},
      {R"({"cmd":"set-rights","id":"123456789","rights":{"control":true,"files":false}})",
       R"({"ok":true,"found":true})",
       [&] {
         // Members missing from the rights object become false, so control alone remains.
         EXPECT_EQ(store_->FindMaster("123456789")->rights,
                   (Rights{true, false, false, false, false}));
       }},
      {R"({"cmd":"set-rights","id":"123456789"})", R"({"ok":false,"error":"missing rights"})",
       nullptr},
      {R"({"cmd":"set-rights","id":"987654321","rights":{}})", R"({"ok":true})", nullptr},
      {R"({"cmd":"set-name","name":"  Poste d'Anna\u0007 "})", R"({"ok":true})",
       [&] { EXPECT_EQ(store_->Name(), "Poste d'Anna"); }},
      {R"({"cmd":"set-name","name":"   "})", R"({"ok":true})",
       [&] { EXPECT_EQ(store_->Name(), ""); }},
      {R"({"cmd":"revoke","id":"987654321"})", R"({"ok":true})", nullptr},
      {R"({"cmd":"revoke","id":"123456789"})", R"({"ok":true,"found":true})",
       [&] { EXPECT_FALSE(store_->FindMaster("123456789")); }},
      {R"({"cmd":"disconnect"})", R"({"ok":false,"error":"no session in progress"})", nullptr},
      {R"({"cmd":"Status"})", R"({"ok":false,"error":"unknown command"})", nullptr},
      {R"({})", R"({"ok":false,"error":"unknown command"})", nullptr},
      // Garbage: an error reply, and the service goes on.
      {"hello", R"({"ok":false,"error":"bad request"})", nullptr},
      {"[1,2]", R"({"ok":false,"error":"bad request"})", nullptr},
      {"\x01\xff\xfe", R"({"ok":false,"error":"bad request"})", nullptr},
      {R"({"cmd":5})", R"({"ok":false,"error":"bad request"})", nullptr},
      {R"({"cmd":"set-idle","idle":"5"})", R"({"ok":false,"error":"bad request"})", nullptr},
      {R"({"cmd":"set-rights","id":"1","rights":[true]})", R"({"ok":false,"error":"bad request"})",
       nullptr},
      {std::string(kMaxCtlLine + 10, 'x'), R"({"ok":false,"error":"bad request"})", nullptr},
  };
  for (const Case& c : cases) {
    // Shortened because one request is over 65,000 characters long.
    SCOPED_TRACE(c.request.substr(0, 80));
    EXPECT_EQ(Ask(c.request), base::Json::parse(c.reply));
    if (c.check) c.check();
  }
  // The file holds what the host holds.
  auto reread = Store::Open(store_->path());
  // Opening the same file afresh shows that the changes were written out and not just held in
  // memory: 15 minutes from the last set-idle that succeeded, and no master after the revoke.
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ((*reread)->IdleTimeout(), 15min);
  EXPECT_FALSE((*reread)->FindMaster("123456789"));
  // Still answering after the garbage above.
  EXPECT_EQ(Ask(R"({"cmd":"status"})")["ok"], true);
  // Bad requests are the client's affair and must not show up as errors of the host.
  EXPECT_EQ(log_->Count({"level=ERROR"}), 0u) << log_->All();
}

TEST_F(CtlTest, RequestWithoutLineFeedGetsNoReply) {
  StartHost();
  // A raw socket, because Client ends whatever it writes with a line feed.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  std::strncpy(addr.sun_path, CtlPath().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = R"({"cmd":"status"})";
  // The text is a complete JSON request; what it lacks is the line feed that would make it a line.
  // The half-close that follows ends the stream, ReadLine fails with kClosed, and Serve returns
  // silently.
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ::shutdown(fd, SHUT_WR);
  char buf[64];
  // Just the sending half was shut down, so a reply would still arrive here; 0 means a plain end
  // of stream.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0) << "the service closes without a reply";
  ::close(fd);
}

TEST_F(CtlTest, IdleConnectionsAreBoundedAndAFullServerSaysSo) {
  StartHost();
  // Each idle connection holds a task of the server until it sends its request.
  std::vector<std::unique_ptr<Client>> idle;
  // Exactly the server's limit. Connections are accepted in order, so the next one finds 32 tasks
  // plus the accept loop, 33 in all, which is over 32.
  for (int i = 0; i < 32; ++i) idle.push_back(std::make_unique<Client>(CtlPath()));
  EXPECT_EQ(Ask(R"({"cmd":"status"})"),
            base::Json::parse(R"({"ok":false,"error":"too many control connections"})"));
  // Destroying the clients closes their sockets, and each waiting task ends.
  idle.clear();
  // The server sees them go as their ends arrive; the next request is answered once it has.
  base::Json reply;
  // Asks again as long as the server still counts too many; a reply without "error" ends the loop.
  do {
    reply = Ask(R"({"cmd":"status"})");
  } while (reply.contains("error"));
  EXPECT_EQ(reply["ok"], true);
}

TEST_F(CtlTest, TheSocketServesAgainWhenDescriptorsComeBack) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime checks memory through descriptors of its own; without any it reports
  // faults that are not there.
  GTEST_SKIP() << "needs a process that may run out of descriptors";
#endif
  // Started first, so that the listener and the other descriptors the host needs exist before the
  // limit drops.
  StartHost();
  // A client socket made beforehand: connecting takes no descriptor.
  const base::Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  const timeval guard{.tv_sec = 60, .tv_usec = 0};  // a reply that never comes fails the test
  // This socket has no Client around it and so no guard; the receive timeout takes its place.
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard), 0);
  rlimit normal{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &normal), 0);
  // Taken beforehand, so the wait below needs one more warning than there were and is not
  // satisfied by an old one.
  const size_t warned = log_->Count({"control socket cannot accept"});
  {
    // No descriptor left to the process: the server's accept fails.
    rlimit none = normal;
    // Just the soft limit falls: the hard limit stays, so the process may raise it again.
    // Descriptors already open keep working.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::strncpy(addr.sun_path, CtlPath().c_str(), sizeof addr.sun_path - 1);
    // Both results are kept and asserted after the limit is back. An ASSERT that failed here would
    // leave the test with the whole process unable to open anything.
    const int connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The connect succeeds because the kernel queues it on the listener; it is the server's accept
    // that fails and logs the warning.
    const bool failed = log_->WaitFor({"control socket cannot accept"}, warned + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &normal), 0);
    ASSERT_EQ(connected, 0) << std::strerror(errno);
    ASSERT_TRUE(failed) << log_->All();
  }
  // It used to stop for good at the first failure; now the waiting client is served.
  const std::string req = "{\"cmd\":\"status\"}\n";
  // The connection has been waiting in the listener's queue since before; the server takes it on a
  // later try, a second apart.
  ASSERT_EQ(::write(client.get(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string reply;
  char c;
  while (::read(client.get(), &c, 1) == 1 && c != '\n') reply += c;
  EXPECT_EQ(base::Json::parse(reply)["ok"], true) << reply;
}

TEST_F(CtlTest, ASecondHostIsRefusedAndAStaleSocketIsReplaced) {
  // The host must start in spite of the file left here.
  LeaveStaleSocket(CtlPath());
  StartHost();
  // Same configuration, therefore the same socket path as the running host.
  Host second(HostConfig());
  EXPECT_EQ(second.Run(base::Context::Background()).text(),
            "host: another kestavine-remote-host is already running");
  // The refused start must not have taken away the first host's socket: Start returns before its
  // unlink when somebody answers.
  EXPECT_EQ(Ask(R"({"cmd":"status"})")["ok"], true);
  StopHost();
  EXPECT_FALSE(std::filesystem::exists(CtlPath())) << "removed at stop";
  auto call = CtlCall(CtlPath(), {.cmd = "status"});
  // With the file gone the dial itself fails, which CtlCall reports apart from errors later in the
  // exchange.
  EXPECT_TRUE(call.connect_failed);
  EXPECT_TRUE(call.err.IsNotExist()) << call.err.text();
}

// Runs fn in a child process as the user "nobody" and returns its exit status.
int AsNobody(const std::function<int()>& fn) {
  // The child leaves through _exit, so it runs neither the exit handlers nor the rest of the tests
  // it inherited from the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The user ID goes last: once it is given up, the process may no longer change its groups.
    // Exit status 100 marks a failed switch and differs from the codes the test returns.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(100);
    }
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 when the child was killed by a signal and so has no exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CtlTest, OtherUsersAreRefused) {
  // Changing to another user ID takes root's privileges.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  StartHost();
  const std::string path = CtlPath();
  // Runs in the child and tells the parent what happened through its exit status: 10 for no
  // permission to connect, 11 for another connect error, 20 for the service's refusal, 21 for
  // anything else read.
  auto connect_status = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return errno == EACCES ? 10 : 11;
    }
    // The service may have refused and closed already: the request is then not taken.
    const char req[] = "{\"cmd\":\"status\"}\n";
    (void)::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char buf[256] = {};
    size_t got = 0;
    // Reads to the end of the stream, since the reply may come in pieces. The last byte of buf is
    // left zero, which ends the text for strstr.
    for (ssize_t n; (n = ::read(fd, buf + got, sizeof buf - 1 - got)) > 0;) got += n;
    return std::strstr(buf, R"("error":"permission denied")") ? 20 : 21;
  };
  // The file's mode keeps other users out...
  EXPECT_EQ(AsNobody(connect_status), 10);
  // ...and so does the service itself when the file is opened up.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Now the connect succeeds, so the refusal comes from the check of the peer's user ID.
  EXPECT_EQ(AsNobody(connect_status), 20);
  EXPECT_TRUE(log_->WaitFor({"level=WARN", "msg=\"control connection refused\"", "uid=65534"}));
  // The host's own user is still served after the refusals.
  EXPECT_EQ(Ask(R"({"cmd":"status"})")["ok"], true);
}

TEST_F(CtlTest, PairingConversationWithAnEarlyAnswer) {
  StartHost();
  Client owner(CtlPath());
  owner.Write(R"({"cmd":"pair"})");
  base::Json code = owner.ReadJSON();
  ASSERT_EQ(code["event"], "code") << code.dump();
  const std::string typed = code["code"];
  ASSERT_EQ(typed.size(), 8u);
  // The test's clock stands still unless advanced, so the expiry can be compared exactly.
  EXPECT_EQ(*base::ParseRFC3339(code["expires"].get<std::string>()), clock_.Now() + 10min);
  EXPECT_TRUE(log_->WaitFor({"msg=\"pairing code opened\"", "expires="}));
  // An answer given before the question stays queued for it.
  owner.Write("not an answer");
  // The line before this one is not JSON and is skipped by the server; this one must still count.
  owner.Write(R"({"answer":true})");

  TestMaster& m = NewMaster("Laptop");
  auto ex = m.Begin(HostID(), "code", typed);
  auto reply = m.Start(ex);
  // The event arrives after Start and before Confirm: an attempt is reported before it is known
  // whether the code was right.
  base::Json attempt = owner.ReadJSON();
  EXPECT_EQ(attempt, base::Json::parse(R"({"event":"attempt","name":"Laptop","id":")" +
                                       FormatID(m.ID()) + R"(","attempts":1})"));
  m.Confirm(ex, reply);
  base::Json request = owner.ReadJSON();
  // The owner is shown the request although the answer is already queued. The ID comes in display
  // form, as Pair formats it.
  EXPECT_EQ(request["event"], "request");
  EXPECT_EQ(request["id"], FormatID(m.ID()));
  EXPECT_EQ(request["fingerprint"], pairing::Fingerprint(m.identity().public_key));
  // The early answer is what lets the master in; nothing more was written by the owner.
  EXPECT_TRUE(m.Next().m.ok);
  EXPECT_EQ(owner.ReadJSON(), base::Json::parse(R"({"event":"done","name":"Laptop","id":")" +
                                                FormatID(m.ID()) + R"(","ok":true})"));
  // "done" is the last event, after which the server closes the connection.
  EXPECT_EQ(owner.Read().status().code(), base::Status::Code::kClosed);
  EXPECT_TRUE(store_->FindMaster(m.ID()));
  ExpectCleanLog({typed});
}

TEST_F(CtlTest, OwnerLeavingAfterTheRequestRefusesTheMaster) {
  StartHost();
  Client owner(CtlPath());
  owner.Write(R"({"cmd":"pair"})");
  // The first event carries the code that the master is going to type.
  const std::string typed = owner.ReadJSON()["code"];
  TestMaster& m = NewMaster("Laptop");
  auto ex = m.Begin(HostID(), "code", typed);
  auto reply = m.Start(ex);
  EXPECT_EQ(owner.ReadJSON()["event"], "attempt");
  m.Confirm(ex, reply);
  // Read before leaving, so the request is known to be open and unanswered when the connection
  // goes.
  EXPECT_EQ(owner.ReadJSON()["event"], "request");
  // The server's reader sees the end of the stream, Pair leaves its loop and closes the code, and
  // the waiting master is refused.
  owner.Close();
  EXPECT_EQ(m.Next().m.reason, "refused");
  // A refusal leaves nothing in the store.
  EXPECT_FALSE(store_->FindMaster(m.ID()));
}

TEST_F(CtlTest, ASecondConversationTakesOverTheCode) {
  StartHost();
  Client first(CtlPath());
  first.Write(R"({"cmd":"pair"})");
  const std::string old_code = first.ReadJSON()["code"];
  Client second(CtlPath());
  second.Write(R"({"cmd":"pair"})");
  // Waiting for this event makes sure that the second code is open before the old one is tried.
  EXPECT_EQ(second.ReadJSON()["event"], "code");

  // The first code is no longer open: a try with it counts against the second one.
  TestMaster& m = NewMaster("Laptop");
  auto ex = m.Begin(HostID(), "code", old_code);
  auto reply = m.Start(ex);
  // The attempt shows up in the second conversation and is its first.
  EXPECT_EQ(second.ReadJSON()["attempts"], 1);
  m.Confirm(ex, reply);
  // The wrong code comes to light after Confirm, not at Start.
  EXPECT_EQ(m.Next().m.reason, "bad_code");

  // The full lifetime of a code, so the second one expires at this moment.
  clock_.Advance(10min);
  EXPECT_EQ(second.ReadJSON(), base::Json::parse(R"({"event":"expired"})"));
  // "expired" ends the conversation just as "done" does.
  EXPECT_EQ(second.Read().status().code(), base::Status::Code::kClosed);
  // The first conversation stays open, without an "expired", until the host stops.
  StopHost();
  // The host's end stops Pair's wait, and the shutdown that follows reaches the client as a closed
  // stream.
  EXPECT_EQ(first.Read().status().code(), base::Status::Code::kClosed);
}

TEST(CtlCallTest, ConnectFailuresAndASilentService) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kr-ctlcall-" + std::to_string(::getpid()));
  // The process ID in the name keeps test processes running at the same time out of each other's
  // way.
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "s.sock").string();

  auto none = CtlCall(path, {.cmd = "status"});
  EXPECT_TRUE(none.connect_failed);
  // No file at all: the system's error must come through unchanged, with the operation and the
  // path in front.
  EXPECT_EQ(none.err.text(), "connect " + path + ": no such file or directory");

  LeaveStaleSocket(path);
  // Here the file exists but nobody listens on it, so the reason is a different one while
  // connect_failed is again true.
  auto refused = CtlCall(path, {.cmd = "status"});
  EXPECT_TRUE(refused.connect_failed);
  EXPECT_EQ(refused.err.text(), "connect " + path + ": connection refused");

  // A service that accepts but never answers: the call gives up after 10 seconds.
  ::unlink(path.c_str());
  // Listening is enough for the connect and the short write to succeed, as the kernel queues the
  // connection. Nobody accepts it, so the call is left waiting in ReadLine.
  auto listener = ListenUnix(path);
  ASSERT_TRUE(listener.ok());
  base::FakeClock clock;
  // Room for one outcome, so the call's thread can leave its result without waiting for the test
  // to take it.
  base::Chan<CtlOutcome> result(1);
  std::thread call([&] { result.TrySend(CtlCall(path, {.cmd = "status"}, clock)); });
  // The call must have set its timer before the clock moves. Otherwise its 10 seconds would count
  // from the later time and the call would not end.
  clock.WaitForTimers(1);
  // One nanosecond short of the limit there must be no result yet; the last nanosecond brings it.
  clock.Advance(10s - 1ns);
  EXPECT_EQ(result.Size(), 0u);
  clock.Advance(1ns);
  call.join();
  auto silent = *result.TryRecv();
  // The connect worked, so the time-out is reported as a failure of the exchange and not of the
  // connection.
  EXPECT_FALSE(silent.connect_failed);
  EXPECT_EQ(silent.err.code(), base::Status::Code::kDeadlineExceeded);
  listener->Close();
  std::filesystem::remove_all(dir);
}

TEST(CtlRecordsTest, OptionalMembersAreLeftOut) {
  EXPECT_EQ(base::EncodeJSON(CtlRequest{.cmd = "status"}.ToJSON()), R"({"cmd":"status"})");
  EXPECT_EQ(base::EncodeJSON(CtlReply{.ok = true}.ToJSON()), R"({"ok":true})");
  // Unlike the optional members, a false answer is written out, since "no" is an answer too.
  EXPECT_EQ(base::EncodeJSON(CtlAnswer{false}.ToJSON()), R"({"answer":false})");
  // Sets every member to something other than its default, so one lost on the way there or back
  // makes the comparison fail.
  const CtlRequest full{.cmd = "set-rights",
                        .id = "123456789",
                        .name = "n",
                        .secret = "ab",
                        .rights = Rights{true, false, true, false, true},
                        .idle = 3};
  EXPECT_EQ(*CtlRequest::FromJSON(base::Json::parse(base::EncodeJSON(full.ToJSON()))), full);
  // The 250 ms in since check that fractions of a second survive the text form.
  const CtlReply status{.ok = true,
                        .id = "123456789",
                        .name = "PC",
                        .online = true,
                        .session = "987654321",
                        .session_name = "Anna",
                        .since = base::Time(std::chrono::seconds(1740824430) + 250ms),
                        .waiting = 2};
  EXPECT_EQ(*CtlReply::FromJSON(base::Json::parse(base::EncodeJSON(status.ToJSON()))), status);
  // Readers match member names in any letter case.
  EXPECT_EQ(CtlAnswer::FromJSON(base::Json::parse(R"({"Answer":true})"))->answer, true);
}

// Covers the three states of the variable: set, set but empty, and unset. The last two both fall
// back to the given directory. The environment belongs to the whole process, and the test leaves
// the variable unset.
TEST(CtlPathTest, RuntimeDirectoryWinsWhenSet) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(DefaultCtlPath("/etc/kr"), "/run/user/1000/kestavine-remote-host.sock");
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(DefaultCtlPath("/etc/kr"), "/etc/kr/host.sock");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(DefaultCtlPath("/etc/kr"), "/etc/kr/host.sock");
}

}  // namespace
}  // namespace kr::host
