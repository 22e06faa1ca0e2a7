// The settings server as the page uses it: real HTTP on loopback, through the guard, against the
// files when no host runs and through a host running in this process (real broker, fake clock).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "cmd/host/host_fixture.h"
#include "cmd/host/settings_server.h"
#include "internal/base/files.h"
#include "internal/host/journal.h"
#include "internal/host/localtime.h"
#include "internal/pairing/pairing.h"

namespace kr::cmd {
namespace {

using namespace std::chrono_literals;
using identity::FormatID;
using master::testing::kGuard;

// One parsed HTTP answer. A status of 0 means the connection ended, or the wait ran out, before
// the blank line that closes the headers.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  base::Json JSON() const {
    auto v = base::ParseJSON(body);
    // Bad JSON fails the test here but still gives a null value, so the caller goes on to its own
    // checks.
    EXPECT_TRUE(v.ok()) << body;
    return v.ok() ? *v : base::Json();
  }
};

// Sends one request, exactly as given, to 127.0.0.1:port and reads the answer to its end.
Answer Exchange(int port, const std::string& request) {
  Answer a;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A send may take only part of the request, so the loop goes on from what was sent. MSG_NOSIGNAL
  // turns a closed peer into an error return instead of a SIGPIPE that would kill the test
  // program.
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Each wait is bounded in real time by kGuard, so a server that never answers fails the test
    // instead of hanging it. What has arrived by then is still parsed.
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) <= 0) {
      ADD_FAILURE() << "no answer to " << request.substr(0, 200);
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // The server's close marks the end of the answer, which is why the requests in these tests all
    // carry "Connection: close".
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.body = raw.substr(end + 4);
  std::string_view head(raw.data(), end);
  // In "HTTP/1.1 403 Forbidden" the version and its space fill positions 0 to 8, so the code is
  // the three characters from position 9.
  a.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  // `at` stands on the line break before a header, so each line starts two characters further on.
  // The last header has no break after it, and npos then takes the rest of the head.
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const size_t next = head.find("\r\n", at + 2);
    std::string line(head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2));
    const size_t colon = line.find(": ");
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header sent twice keeps its last value only.
    a.headers[name] = line.substr(colon + 2);
    at = next;
  }
  return a;
}

// Runs a real server on its own thread for each test and talks to it over a socket. Tests that
// call StartHost exercise the path through a running host; without it, changes land in the files.
class SettingsTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    auto s = SettingsServer::Listen(server_clock_);
    ASSERT_TRUE(s.ok()) << s.status().text();
    server_ = std::move(*s);
    port_ = std::stoi(server_->addr().substr(server_->addr().find(':') + 1));
    serve_ = std::thread([this] { served_ = server_->Serve(); });
    // Serving: the watchdog's ticker is armed, and a first page load answers.
    server_clock_.WaitForTimers(1);
    // A static file rather than an API call, so last_seen keeps the start time and tests can count
    // the idle limit from zero.
    ASSERT_EQ(Get("/static/app.js").status, 200);
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    // The watchdog test has already joined this thread, hence the check. Joining also comes before
    // served_ is read, because the thread writes it.
    if (serve_.joinable()) serve_.join();
    EXPECT_TRUE(served_.ok()) << served_.text();
    HostFixture::TearDown();
  }

  // A request as the page sends it, with `extra` header lines after its own.
  std::string Request(const std::string& method, const std::string& path, const std::string& body,
                      const std::string& extra = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: " + server_->addr() +
           "\r\nX-Token: " + server_->token() + "\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }
  Answer Get(const std::string& path) { return Exchange(port_, Request("GET", path, "")); }
  Answer Post(const std::string& path, const std::string& body) {
    return Exchange(port_, Request("POST", path, body));
  }

  // One API call and its expected answer. RunCases picks the method from the path.
  struct Case {
    std::string path;  // POST, or GET for /api/state and /api/pair/events
    std::string body;
    int status;
    std::string answer;  // empty: not checked
  };
  // Cases run in order against one server, so a later case sees what an earlier one changed.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + " " + c.body.substr(0, 60));
      // Compared by prefix because the events path carries a query such as "?from=3".
      const bool get = c.path.starts_with("/api/state") || c.path.starts_with("/api/pair/events");
      Answer a = get ? Get(c.path) : Post(c.path, c.body);
      EXPECT_EQ(a.status, c.status);
      if (!c.answer.empty()) {
        EXPECT_EQ(a.body, c.answer);
      }
      // Holds for errors as well: the page can parse whatever an API call gives back.
      EXPECT_EQ(a.headers["content-type"], "application/json");
    }
  }

  // Separate from the fixture's clock_, so a test can move the watchdog and the long poll on while
  // the time clock_ gives stands still.
  base::FakeClock server_clock_;
  std::unique_ptr<SettingsServer> server_;
  int port_ = 0;
  std::thread serve_;
  base::Status served_;
};

TEST_F(SettingsTest, TheGuardRefusesWhatDoesNotComeFromThePage) {
  ASSERT_TRUE(OpenStore()->SetName("Bureau").ok());
  const std::string addr = server_->addr(), token = server_->token();
  // The neighbouring port, or 1 when the server sits on 65535, so the number stays valid and still
  // differs.
  const std::string other_port = "127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1);
  const std::string hint =
      "Lancez « kestavine-remote-host settings » pour ouvrir les réglages.";
  struct GuardCase {
    std::string what, request;
    int status;
    std::string body;  // empty: not checked
  };
  // Unlike Request, adds neither Host nor X-Token by itself, so that a case can leave one out,
  // double it or falsify it.
  auto raw = [](const std::string& method, const std::string& path, const std::string& headers,
                const std::string& body = "") {
    return method + " " + path + " HTTP/1.1\r\n" + headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string host = "Host: " + addr + "\r\n", tok = "X-Token: " + token + "\r\n";
  // Sent with the refused POST cases; had one got through, the stored name checked after the loop
  // would no longer be "Bureau".
  const std::string rename = R"({"name":"Piégé"})";
  // "forbidden" comes from Guard, the French hint from Page, which a request reaches only with the
  // right Host. An unknown API path without the token gives 403, since the token is checked before
  // the route. "/static/" and "/static/../api/state" give 404 because the route wants exactly one
  // segment that is not empty. The 47-character token fails on length alone.
  const std::vector<GuardCase> cases = {
      {"localhost", raw("GET", "/api/state", "Host: localhost:" + std::to_string(port_) + "\r\n" + tok), 403, "forbidden"},
      {"localhost page", raw("GET", "/?t=" + token, "Host: localhost:" + std::to_string(port_) + "\r\n"), 403, "forbidden"},
      {"localhost static", raw("GET", "/static/logo.png", "Host: localhost:" + std::to_string(port_) + "\r\n"), 403, "forbidden"},
      {"another name", raw("POST", "/api/name", "Host: evil.example\r\n" + tok, rename), 403, "forbidden"},
      {"another port", raw("GET", "/api/state", "Host: " + other_port + "\r\n" + tok), 403, "forbidden"},
      {"no port", raw("GET", "/api/state", "Host: 127.0.0.1\r\n" + tok), 403, "forbidden"},
      {"no host", raw("GET", "/api/state", tok), 403, "forbidden"},
      {"two hosts", raw("GET", "/api/state", host + "Host: evil.example\r\n" + tok), 403, "forbidden"},
      {"no token", raw("POST", "/api/name", host, rename), 403, "forbidden"},
      {"wrong token", raw("POST", "/api/name", host + "X-Token: " + std::string(48, '0') + "\r\n", rename), 403, "forbidden"},
      {"token prefix", raw("POST", "/api/name", host + "X-Token: " + token.substr(0, 47) + "\r\n", rename), 403, "forbidden"},
      {"two tokens", raw("POST", "/api/name", host + tok + tok, rename), 403, "forbidden"},
      {"token in the query", raw("POST", "/api/name?t=" + token, host, rename), 403, "forbidden"},
      {"other origin", raw("POST", "/api/name", host + tok + "Origin: http://evil.example\r\n", rename), 403, "forbidden"},
      {"origin https", raw("GET", "/api/state", host + tok + "Origin: https://" + addr + "\r\n"), 403, "forbidden"},
      {"origin null", raw("GET", "/api/state", host + tok + "Origin: null\r\n"), 403, "forbidden"},
      {"own origin", raw("GET", "/api/state", host + tok + "Origin: http://" + addr + "\r\n"), 200, ""},
      {"no origin", raw("GET", "/api/state", host + tok), 200, ""},
      {"page without t", raw("GET", "/", host), 403, hint},
      {"page with a wrong t", raw("GET", "/?t=" + std::string(48, 'a'), host), 403, hint},
      {"page with an empty t", raw("GET", "/?t=", host), 403, hint},
      {"page", raw("GET", "/?t=" + token, host), 200, ""},
      {"static without token", raw("GET", "/static/style.css", host), 200, ""},
      {"static unknown", raw("GET", "/static/secret.txt", host), 404, ""},
      {"static listing", raw("GET", "/static/", host), 404, ""},
      {"static escape", raw("GET", "/static/../api/state", host), 404, ""},
      {"unknown path", raw("GET", "/api/nothing", host + tok), 404, ""},
      {"unknown path without token", raw("GET", "/api/nothing", host), 403, "forbidden"},
      {"other page", raw("GET", "/index.html", host), 404, ""},
      {"state by POST", raw("POST", "/api/state", host + tok, "{}"), 405, ""},
      {"name by GET", raw("GET", "/api/name", host + tok), 405, ""},
      {"page by POST", raw("POST", "/?t=" + token, host, "{}"), 405, ""},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = Exchange(port_, c.request);
    EXPECT_EQ(a.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    // Checked for every case, so 403, 404 and 405 answers must carry the headers as much as a 200.
    EXPECT_EQ(a.headers["content-security-policy"],
              "default-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'");
    EXPECT_EQ(a.headers["x-frame-options"], "DENY");
    EXPECT_EQ(a.headers["referrer-policy"], "no-referrer");
    EXPECT_EQ(a.headers["cache-control"], "no-store");
  }
  EXPECT_EQ(OpenStore()->Name(), "Bureau");  // no refused request changed it

  struct File {
    std::string path, type;
  };
  // Only the Host header goes along: the files need no token, and the page takes its own from the
  // query.
  for (const File& f : std::vector<File>{{"/?t=" + token, "text/html; charset=utf-8"},
                                         {"/static/index.html", "text/html; charset=utf-8"},
                                         {"/static/app.js", "text/javascript; charset=utf-8"},
                                         {"/static/style.css", "text/css; charset=utf-8"},
                                         {"/static/logo.png", "image/png"}}) {
    Answer a = Exchange(port_, raw("GET", f.path, host));
    EXPECT_EQ(a.status, 200) << f.path;
    EXPECT_EQ(a.headers["content-type"], f.type) << f.path;
    EXPECT_FALSE(a.body.empty()) << f.path;
  }
  // The static route asks for no token yet gives the same bytes, so the page's body cannot contain
  // the token; its script has to take it from the address.
  EXPECT_EQ(Exchange(port_, raw("GET", "/?t=" + token, host)).body,
            Exchange(port_, raw("GET", "/static/index.html", host)).body);
  // A PNG file starts with one non-text byte and then the letters "PNG", hence the offset of 1.
  EXPECT_EQ(Exchange(port_, raw("GET", "/static/logo.png", host)).body.substr(1, 3), "PNG");
}

TEST_F(SettingsTest, WithoutAHostChangesGoToTheFiles) {
  // Gives the rights and revoke cases a master to act on. StartHost is not called here, so nobody
  // listens on the control socket.
  ASSERT_TRUE(OpenStore()->Pair("123456789", identity::Generate()->PublicKeyString(), "Anna").ok());
  // The socket path appears in the error that disconnect reports.
  const std::string ctl = (root_ / "KestavineRemote" / "host.sock").string();
  // The 65536 letters plus 11 characters of JSON around them make 65547 bytes, just above the
  // limit.
  const std::string big = R"({"name":")" + std::string(kMaxApiBody, 'x') + R"("})";
  // The text contains a closing bracket followed by a quote, which would end a plain raw string;
  // the j delimiter prevents that.
  const std::string too_large =
      R"j({"error":"corps de requête trop grand (65536 octets au maximum)"})j";
  // The idle cases stand on both sides of the range 0 to 1440 and include a fraction, a string and
  // a missing key. "onze-signes" has 11 characters and "douze signes" exactly 12; the row of é is
  // too short in characters though longer than 12 bytes in UTF-8, so characters are what counts.
  // Revoking an unknown device or cancelling when nothing runs still succeeds, and polling without
  // a conversation reports it done.
  RunCases({
      {"/api/idle", R"({"minutes":1441})", 400, R"({"error":"durée invalide"})"},
      {"/api/idle", R"({"minutes":-1})", 400, R"({"error":"durée invalide"})"},
      {"/api/idle", R"({"minutes":1.5})", 400, R"({"error":"durée invalide"})"},
      {"/api/idle", R"({"minutes":"10"})", 400, R"({"error":"durée invalide"})"},
      {"/api/idle", "{}", 400, R"({"error":"durée invalide"})"},
      {"/api/idle", "minutes=10", 400, R"({"error":"durée invalide"})"},
      {"/api/idle", R"({"MINUTES":1440})", 200, R"({"ok":true})"},
      {"/api/name", R"({"name":" \t "})", 400, R"({"error":"nom vide"})"},
      {"/api/name", "", 400, ""},
      {"/api/name", R"({"name":"Poste <b>d'Anna</b>","other":1})", 200, R"({"ok":true})"},
      {"/api/password", R"({"password":"onze-signes"})", 400,
       R"({"error":"12 caractères au minimum"})"},
      {"/api/password", R"({"password":"ééééééééééé"})", 400,
       R"({"error":"12 caractères au minimum"})"},
      {"/api/password", "{}", 400, R"({"error":"« password » manquant"})"},
      {"/api/password", R"({"password":"douze signes"})", 200, R"({"ok":true})"},
      {"/api/revoke", R"({"id":"12345"})", 400,
       R"({"error":"identity: a device ID has 9 digits"})"},
      {"/api/revoke", R"({"id":"987 654 321"})", 200, R"({"ok":true})"},
      {"/api/rights", R"({"id":"123456789"})", 400, R"({"error":"« rights » manquant"})"},
      {"/api/rights", R"({"id":"123 456 789","rights":{"control":true,"files":true}})", 200,
       R"({"ok":true})"},
      {"/api/rights", R"({"id":"987654321","rights":{}})", 200, R"({"ok":true})"},
      {"/api/disconnect", "", 400,
       R"({"error":"connect )" + ctl + R"(: no such file or directory"})"},
      {"/api/pair/start", "", 400, R"({"error":"le service ne tourne pas"})"},
      {"/api/pair/events?from=3", "", 200, R"({"events":[],"done":true})"},
      {"/api/pair/events?from=-1", "", 400, R"({"error":"« from » invalide"})"},
      {"/api/pair/answer", R"({"ok":true})", 400, R"({"error":"aucun appairage en cours"})"},
      {"/api/pair/cancel", "", 200, R"({"ok":true})"},
      {"/api/name", big, 400, too_large},
  });
  // A body sent in chunks is held to the same limit.
  Answer chunked = Exchange(
      port_, "POST /api/name HTTP/1.1\r\nHost: " + server_->addr() + "\r\nX-Token: " +
                 server_->token() + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                 [&] {
                   // A chunk starts with its length in hexadecimal, here 1000b for 65547 bytes;
                   // the chunk of length 0 ends the body.
                   char size[16];
                   std::snprintf(size, sizeof size, "%zx", big.size());
                   return std::string(size) + "\r\n" + big + "\r\n0\r\n\r\n";
                 }());
  // With no length header, the library's bound and the check in Api must still lead to one and the
  // same answer.
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.body, too_large);

  auto store = OpenStore();
  EXPECT_EQ(store->Name(), "Poste <b>d'Anna</b>");
  EXPECT_EQ(store->IdleTimeout(), 1440min);
  // The five values are control, clipboard, files, power and unattended. The request named the
  // first and third, and the others came out false: the rights are replaced, not merged.
  EXPECT_EQ(store->FindMaster("123456789")->rights, (host::Rights{true, false, true, false, false}));
  // The state shows the ID in its display form, while the secret is derived from the plain digits.
  const std::string pc = *identity::NormalizeID(Get("/api/state").JSON()["id"].get<std::string>());
  // The store holds a secret derived from the password and this PC's ID, not the password itself.
  EXPECT_EQ(store->PairingSecret(), *pairing::DeriveSecret("password", pc, "douze signes"));
  // An empty password removes the secret, which a newly opened store then confirms.
  RunCases({{"/api/password", R"({"password":""})", 200, R"({"ok":true})"}});
  EXPECT_FALSE(OpenStore()->PairingSecret());

  base::Json state = Get("/api/state").JSON();
  EXPECT_EQ(state["running"], false);
  EXPECT_EQ(state["name"], "Poste <b>d'Anna</b>");
  EXPECT_EQ(state["idle_minutes"], 1440);
  EXPECT_EQ(state["password"], false);
  EXPECT_EQ(state["version"], "1.0.4");
  // With no host running these members are left out altogether, not set to null, so the page can
  // test for their presence.
  EXPECT_FALSE(state.contains("online"));
  EXPECT_FALSE(state.contains("session"));
  EXPECT_FALSE(state.contains("waiting"));
  // Nothing has written a journal in this test, and the member is there but null.
  EXPECT_TRUE(state["journal"].is_null());
  ASSERT_EQ(state["masters"].size(), 1u);
  EXPECT_EQ(state["masters"][0]["rights"],
            base::Json::parse(R"({"control":true,"clipboard":false,"files":true,"power":false,
                                  "unattended":false})"));
  // Names travel with <, > and & escaped, so no reader can take them for markup.
  EXPECT_NE(Get("/api/state").body.find(R"("name":"Poste \u003cb\u003ed'Anna\u003c/b\u003e")"),
            std::string::npos);

  RunCases({{"/api/revoke", R"({"id":"123456789"})", 200, R"({"ok":true})"}});
  EXPECT_FALSE(OpenStore()->FindMaster("123456789"));
}

TEST_F(SettingsTest, StateShowsTheStoreTheJournalAndTheRunningHost) {
  const auto anna = *identity::Generate();
  {
    auto store = OpenStore();  // the clock reads 2025-03-01 10:20:30 UTC
    // Paired at 10:20:30 UTC; the state below shows it in local time, as 11:20:30+01:00. A newly
    // paired master has all five rights there.
    ASSERT_TRUE(store->Pair("123456789", anna.PublicKeyString(), "Anna").ok());
    ASSERT_TRUE(store->SetIdleMinutes(0).ok());
  }
  host::Journal journal(JournalPath());
  const base::Time start = clock_.Now();
  // These 32 sessions and the one after the loop make 33, three more than the state lists.
  for (int i = 0; i < 32; i++) {
    ASSERT_TRUE(journal
                    .Add({.master = "123456789",
                          .name = "Anna " + std::to_string(i),
                          .start = start + i * 1min,
                          .end = start + i * 1min + 30s,
                          .reason = "closed"})
                    .ok());
  }
  // Has no end time, and its entry in the state accordingly has no "end" member.
  ASSERT_TRUE(journal.Add({.master = "123456789", .name = "Anna", .start = start + 1h,
                           .reason = "update"})
                  .ok());
  StartHost();
  base::Json state = Get("/api/state").JSON();
  EXPECT_EQ(state["id"], FormatID(HostID()));
  EXPECT_EQ(state["running"], true);
  EXPECT_EQ(state["online"], true);
  EXPECT_EQ(state["name"], "Bureau");
  EXPECT_EQ(state["waiting"], 0);
  EXPECT_EQ(state["idle_minutes"], 0);
  EXPECT_FALSE(state.contains("session"));
  ASSERT_EQ(state["journal"].size(), 30u);
  // Of 33 entries the last 30 are shown, oldest first: Anna 0, 1 and 2 drop out, and the open
  // session comes at index 29.
  EXPECT_EQ(state["journal"][0]["name"], "Anna 3");
  EXPECT_EQ(state["journal"][29],
            base::Json::parse(R"({"master":"123456789","name":"Anna","start":")" +
                              base::FormatRFC3339(start + 1h) + R"(","reason":"update"})"));
  // Members in their fixed order.
  EXPECT_EQ(base::EncodeJSON(base::OrderedJson::parse(Get("/api/state").body)["masters"]),
            base::EncodeJSON(base::OrderedJson::parse(
                R"([{"id":"123456789","formatted_id":"123 456 789","name":"Anna","fingerprint":")" +
                pairing::Fingerprint(anna.public_key) +
                R"(","added":"2025-03-01T11:20:30+01:00","rights":{"control":true,"clipboard":true,)"
                R"("files":true,"power":true,"unattended":true}}])")));

  // Changes go through the host: its own store changes.
  RunCases({
      {"/api/name", R"({"name":"Poste 1"})", 200, R"({"ok":true})"},
      {"/api/idle", R"({"minutes":25})", 200, R"({"ok":true})"},
      {"/api/rights", R"({"id":"123456789","rights":{"files":true}})", 200, R"({"ok":true})"},
      {"/api/disconnect", "{}", 400, R"({"error":"no session in progress"})"},
  });
  EXPECT_EQ(HostStore().Name(), "Poste 1");
  EXPECT_EQ(HostStore().IdleTimeout(), 25min);
  // All five rights were true before; naming only "files" cleared the other four.
  EXPECT_EQ(HostStore().FindMaster("123456789")->rights,
            (host::Rights{false, false, true, false, false}));

  // A master holds the PC and another waits for it.
  auto& bob = NewMaster("Bob");
  auto& zoe = NewMaster("Zoé");
  // Read before the session begins; clock_ is not moved in between, so the session must show this
  // very time.
  const base::Time since = clock_.Now();
  // Bob gets the session and Zoé queues behind him, which gives the state both a "session" and a
  // waiting count of 1.
  HoldAndWait(bob, zoe);
  state = Get("/api/state").JSON();
  EXPECT_EQ(state["session"],
            base::Json::parse(R"({"id":")" + FormatID(bob.ID()) + R"(","name":"Bob","since":")" +
                              host::FormatRFC3339Local(since) + R"("})"));
  EXPECT_EQ(state["waiting"], 1);
  // The same disconnect call was refused earlier with "no session in progress"; now it ends Bob's.
  // Revoking Zoé shows that a master still in the queue can be removed too.
  RunCases({{"/api/disconnect", "{}", 200, R"({"ok":true})"},
            {"/api/revoke", R"({"id":")" + zoe.ID() + R"("})", 200, R"({"ok":true})"}});
  EXPECT_FALSE(HostStore().FindMaster(zoe.ID()));
}

TEST_F(SettingsTest, PairingFollowsTheConversationWithTheHost) {
  StartHost();
  auto& laptop = NewMaster("Portable <i>A</i>");
  RunCases({{"/api/pair/start", "", 200, R"({"ok":true})"}});
  // If the code has not arrived yet, this call waits for it. The server's clock stands still, so
  // the poll cannot run out and answer empty.
  base::Json events = Get("/api/pair/events?from=0").JSON();
  ASSERT_EQ(events["events"].size(), 1u) << events;
  const base::Json code = events["events"][0];
  EXPECT_EQ(code["event"], "code");
  const std::string shown = code["code"];
  // Eight characters of code plus the hyphen that PairFollow puts in the middle.
  EXPECT_EQ(shown.size(), 9u);
  EXPECT_EQ(shown[4], '-');
  // The code lives 10 minutes on the host's clock, which moving server_clock_ does not shorten.
  EXPECT_EQ(code["expires"], host::FormatRFC3339Local(clock_.Now() + 10min));
  EXPECT_EQ(events["done"], false);

  // Nothing new for 20 seconds: the long poll answers empty.
  std::thread poll([&] {
    // Position 1 lies just past the code event, so there is nothing to return and the call blocks;
    // it needs a thread of its own.
    EXPECT_EQ(Get("/api/pair/events?from=1").body, R"({"events":[],"done":false})");
  });
  // Waits until the poll has set its 20-second timer. Advancing before that would leave the poll
  // waiting for a time that never comes.
  server_clock_.WaitForTimer(20s);
  server_clock_.Advance(20s);
  poll.join();

  // A second start withdraws the first code.
  RunCases({{"/api/pair/start", "{}", 200, R"({"ok":true})"}});
  events = Get("/api/pair/events?from=0").JSON();
  // The new conversation starts a new record, so position 0 holds the second code and nothing of
  // the first.
  ASSERT_EQ(events["events"].size(), 1u) << events;
  const std::string second = events["events"][0]["code"];
  EXPECT_NE(second, shown);
  auto& late = NewMaster("Late");
  // The withdrawn code no longer pairs, but the host still records the try, as the events below
  // show.
  EXPECT_FALSE(PairMaster(late, shown).ok());

  // Starts as an error, so the check after the join passes only if the thread stored a real
  // result.
  base::Result<master::PairedHost> paired = base::Status::Error("not run");
  // The master's side waits for the owner's answer, which this thread gives further down; run here
  // it would block the test.
  std::thread side_a([&] { paired = PairMaster(laptop, second); });
  std::vector<base::Json> seen;
  while (seen.empty() || seen.back()["event"] != "request") {
    // The code event has position 0, so the next unseen event is at 1 plus the number collected:
    // with two in hand, the call asks from 3.
    events = Get("/api/pair/events?from=" + std::to_string(1 + seen.size())).JSON();
    for (const base::Json& e : events["events"]) seen.push_back(e);
    ASSERT_EQ(events["done"], false) << events;
  }
  const std::string mid = FormatID(laptop.ID());
  // The late master's try counted on the new code.
  ASSERT_EQ(seen.size(), 3u);
  // Three events after the code: the late master's attempt, the laptop's attempt, then the
  // laptop's request.
  EXPECT_EQ(seen[0]["name"], "Late");
  EXPECT_EQ(seen[1], base::Json::parse(R"({"event":"attempt","name":"Portable <i>A</i>","id":")" +
                                       mid + R"(","attempts":2})"));
  // The owner compares this fingerprint before accepting, so it must come from the laptop's own
  // key.
  EXPECT_EQ(seen.back()["fingerprint"], pairing::Fingerprint(laptop.identity().public_key));
  RunCases({{"/api/pair/answer", R"({"ok":true})", 200, R"({"ok":true})"}});
  side_a.join();
  ASSERT_TRUE(paired.ok()) << paired.status().text();
  EXPECT_TRUE(HostStore().FindMaster(laptop.ID()));
  // The last events stay for late polls, then the conversation is done.
  const std::string from = std::to_string(1 + seen.size());
  // The reader records the "done" event and sets the flag in two steps, so a poll may see the
  // event first. Asking again from the same position 4 gives both together.
  for (;;) {
    events = Get("/api/pair/events?from=" + from).JSON();
    if (events["done"] == true) break;
  }
  ASSERT_EQ(events["events"].size(), 1u) << events;
  EXPECT_EQ(events["events"][0]["event"], "done");
  EXPECT_EQ(events["events"][0]["ok"], true);
  EXPECT_EQ(Get("/api/state").JSON()["masters"][0]["name"], "Portable <i>A</i>");

  // A long poll in progress answers at once when the server shuts down.
  RunCases({{"/api/pair/start", "", 200, R"({"ok":true})"}});
  std::thread last([&] {
    // "done" is false because the conversation itself is still open; only the wait was cut short.
    EXPECT_EQ(Get("/api/pair/events?from=1").body, R"({"events":[],"done":false})");
  });
  // Makes sure the poll is really waiting before the shutdown. The clock is never advanced here,
  // so only the shutdown can release it.
  server_clock_.WaitForTimer(20s);
  server_->Shutdown();
  last.join();
}

// The watchdog looks every 10 seconds on the server's clock; only accepted API calls count.
TEST_F(SettingsTest, TheServerEndsNinetySecondsAfterThePageStoppedCalling) {
  // Within the limit of 90 seconds since the start, so the server is still there for the next
  // call.
  server_clock_.Advance(60s);
  ASSERT_EQ(Get("/api/state").status, 200);  // the last use: 60 s after the start
  // Nine steps lead from 70 to 150 seconds. The last look finds the use at 60 exactly 90 seconds
  // old, which is not yet more than the limit.
  for (int i = 0; i < 9; i++) {
    server_clock_.Advance(10s);
    // Neither refused calls nor page loads keep the server alive.
    EXPECT_EQ(Exchange(port_, "GET /api/state HTTP/1.1\r\nHost: " + server_->addr() +
                                  "\r\nConnection: close\r\n\r\n")
                  .status,
              403);
    EXPECT_EQ(Get("/?t=" + server_->token()).status, 200);
  }
  // 90 seconds without use: still serving; past them, the server ends.
  server_clock_.Advance(10s);
  // The test has not called Shutdown, so the join returns only if the watchdog stopped the server
  // at 160 seconds.
  serve_.join();
  EXPECT_TRUE(served_.ok()) << served_.text();
}

}  // namespace
}  // namespace kr::cmd
