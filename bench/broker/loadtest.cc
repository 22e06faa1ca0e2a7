// broker_loadtest: starts kestavine-remote-broker on loopback, logs N clients in, relays signals
// between them (client i to client i+1) for a bounded count and time, and prints the figures:
// clients logged in, signals per second, and the broker's memory per connection (growth of its
// resident set from /proc, divided by N). Loopback only.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>  // before asio: its coroutine support needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/flags.h"
#include "internal/identity/identity.h"
#include "internal/protocol/message.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using kr::protocol::Message;

extern "C" char** environ;

// The broker as a child process; its standard error is read (and dropped) by a thread so that
// its log never blocks it.
class BrokerProcess {
 public:
  ~BrokerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Starts the broker and returns its address once it listens, or "" on failure.
  std::string Start(const std::string& path, const std::vector<std::string>& flags) {
    int p[2];
    if (pipe(p) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<std::string> args = {path};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int err = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    fd_ = p[0];
    if (err != 0) {
      pid_ = -1;
      std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), std::strerror(err));
      return "";
    }
    std::string line;
    for (;;) {
      char c;
      if (read(fd_, &c, 1) != 1) return "";
      if (c != '\n') {
        line += c;
        continue;
      }
      const size_t at = line.find(" addr=");
      if (line.find("msg=listening") != std::string::npos && at != std::string::npos) {
        std::string addr = line.substr(at + 6);
        addr = addr.substr(0, addr.find(' '));
        drain_ = std::jthread([fd = fd_] {
          char buf[4096];
          while (read(fd, buf, sizeof buf) > 0) {
          }
        });
        return addr;
      }
      std::fprintf(stderr, "broker: %s\n", line.c_str());
      line.clear();
    }
  }

  // Resident set size in bytes, from /proc/<pid>/status.
  long RSS() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (f >> key) {
      if (key == "VmRSS:") {
        long kb = 0;
        f >> kb;
        return kb * 1024;
      }
      f.ignore(1 << 20, '\n');
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::jthread drain_;  // ends when the broker's standard error closes
};

struct Run {
  tcp::endpoint broker;
  std::string host;  // Host header
  int clients = 0;
  int total = 0;  // signals to relay
  int window = 0;
  std::string pad;
  Clock::time_point deadline;
  std::vector<std::string> ids;  // device IDs by client index
  int next_login = 0;
  int logged_in = 0;
  int failed = 0;
  int sent = 0;
  int acked = 0;
  int delivered = 0;
  int errors = 0;
  bool relaying = false;
  std::function<void()> on_login_finished;  // after each login, whether it worked or not
  std::function<void()> on_relay_done;
};

// One client, driven by the single I/O thread of the program.
class LoadClient : public std::enable_shared_from_this<LoadClient> {
 public:
  LoadClient(net::io_context& ioc, Run& run, int index, kr::identity::Identity id)
      : run_(run), index_(index), id_(std::move(id)), ws_(ioc) {}

  void Login() {
    beast::get_lowest_layer(ws_).async_connect(
        run_.broker, [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->Fail();
          beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true), ec);
          self->ws_.async_handshake(self->run_.host, "/ws", [self](beast::error_code ec) {
            if (ec) return self->Fail();
            self->Read([self](const Message& challenge) { self->Hello(challenge); });
          });
        });
  }

  void StartSending() { Pump(); }

  void Close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void Hello(const Message& challenge) {
    Message hello;
    hello.type = "hello";
    hello.public_key = id_.PublicKeyString();
    hello.signature = kr::base::Base64URLEncode(
        id_.Sign(std::string(kr::protocol::kHelloContext) + challenge.nonce));
    hello.role = "master";
    hello.name = "load " + std::to_string(index_);
    hello.version = 1;
    Write(*hello.Encode());
    Read([self = shared_from_this()](const Message& welcome) {
      if (welcome.type != "welcome") return self->Fail();
      self->run_.logged_in++;
      self->Loop();
      self->run_.on_login_finished();
    });
  }

  void Fail() {
    run_.failed++;
    run_.on_login_finished();
  }

  void Read(std::function<void(const Message&)> then) {
    ws_.async_read(buf_, [self = shared_from_this(), then](beast::error_code ec, size_t) {
      if (ec) return self->Fail();
      auto m = Message::Decode(beast::buffers_to_string(self->buf_.data()));
      self->buf_.consume(self->buf_.size());
      if (!m.ok()) return self->Fail();
      then(*m);
    });
  }

  // Reads for the rest of the run: signals for this client and replies to its own.
  void Loop() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      auto m = Message::Decode(beast::buffers_to_string(self->buf_.data()));
      self->buf_.consume(self->buf_.size());
      if (m.ok()) self->OnMessage(*m);
      self->Loop();
    });
  }

  void OnMessage(const Message& m) {
    if (m.type == "signal") {
      run_.delivered++;
    } else if (m.type == "ack" || m.type == "error") {
      (m.type == "ack" ? run_.acked : run_.errors)++;
      outstanding_--;
      Pump();
    }
    if (run_.relaying && run_.delivered + run_.errors >= run_.total && run_.on_relay_done) {
      std::exchange(run_.on_relay_done, nullptr)();
    }
  }

  void Pump() {
    while (run_.relaying && outstanding_ < run_.window && run_.sent < run_.total &&
           Clock::now() < run_.deadline) {
      Message m;
      m.type = "signal";
      m.ref = std::to_string(++refs_);
      m.to = run_.ids[(index_ + 1) % run_.clients];
      m.payload = R"({"kind":"load","pad":")" + run_.pad + "\"}";
      run_.sent++;
      outstanding_++;
      Write(*m.Encode());
    }
  }

  void Write(std::string text) {
    out_.push_back(std::move(text));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (out_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(out_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->out_.pop_front();
                      if (!ec) self->WriteNext();
                    });
  }

  Run& run_;
  const int index_;
  const kr::identity::Identity id_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  bool writing_ = false;
  int outstanding_ = 0;
  uint64_t refs_ = 0;
};

std::string DefaultBroker() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "kestavine-remote-broker";
  std::string dir(exe, static_cast<size_t>(n));
  for (int i = 0; i < 3; i++) dir = dir.substr(0, dir.rfind('/'));  // out of bench/broker
  return dir + "/tools/broker/kestavine-remote-broker";
}

}  // namespace

int main(int argc, char** argv) {
  std::string broker_path;
  int clients = 0, signals = 0, seconds = 0, window = 0, payload = 0, threads = 0, concurrent = 0;
  kr::base::FlagSet fs("broker_loadtest");
  fs.String("broker", &broker_path, DefaultBroker(), "path of kestavine-remote-broker");
  fs.Int("clients", &clients, 1000, "clients to log in");
  fs.Int("signals", &signals, 200000, "signals to relay in all");
  fs.Int("seconds", &seconds, 20, "time limit of each phase");
  fs.Int("window", &window, 8, "signals a client keeps unanswered");
  fs.Int("payload", &payload, 200, "padding bytes in each signal's payload");
  fs.Int("threads", &threads, 2, "I/O threads of the broker");
  fs.Int("concurrent", &concurrent, 200, "logins in progress at once");
  std::string out;
  const auto parsed = fs.Parse(std::vector<std::string>(argv + 1, argv + argc), &out);
  if (parsed != kr::base::FlagSet::Result::kOk) {
    std::fputs(out.c_str(), stderr);
    return parsed == kr::base::FlagSet::Result::kHelp ? 0 : 2;
  }
  if (clients < 2 || signals < 1 || seconds < 1 || window < 1 || concurrent < 1) {
    std::fputs("-clients must be at least 2; the other limits positive\n", stderr);
    return 2;
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < static_cast<rlim_t>(clients) + 64) {
      std::fprintf(stderr, "open file limit %llu is too low for %d clients\n",
                   static_cast<unsigned long long>(lim.rlim_cur), clients);
      return 1;
    }
  }
  signal(SIGPIPE, SIG_IGN);

  BrokerProcess broker;
  // The rate limit is lifted so that the figures show the relaying itself.
  const std::string addr = broker.Start(broker_path, {"-listen", "127.0.0.1:0", "-threads",
                                                      std::to_string(threads), "-rate", "1000000"});
  if (addr.empty()) return 1;
  const uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  Run run;
  run.broker = tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  run.host = addr;
  run.clients = clients;
  run.total = signals;
  run.window = window;
  run.pad.assign(static_cast<size_t>(payload), 'x');

  net::io_context ioc;
  std::vector<std::shared_ptr<LoadClient>> all;
  for (int i = 0; i < clients; i++) {
    auto id = kr::identity::Generate();
    if (!id.ok()) return 1;
    run.ids.push_back(id->DeviceID());
    all.push_back(std::make_shared<LoadClient>(ioc, run, i, std::move(*id)));
  }

  const long rss_before = broker.RSS();
  long rss_after = 0;
  Clock::time_point login_start, login_end, relay_start, relay_end;
  net::steady_timer limit(ioc);

  const auto finish = [&] {
    relay_end = Clock::now();
    run.relaying = false;
    limit.cancel();
    for (auto& c : all) c->Close();
  };
  run.on_relay_done = finish;
  const auto start_relay = [&] {
    login_end = Clock::now();
    rss_after = broker.RSS();
    relay_start = Clock::now();
    run.relaying = true;
    run.deadline = relay_start + std::chrono::seconds(seconds);
    limit.expires_at(run.deadline);
    limit.async_wait([&](beast::error_code ec) {
      if (!ec) finish();
    });
    for (auto& c : all) c->StartSending();
  };

  // Logins go out `concurrent` at a time: each one that ends starts the next.
  bool logins_done = false;
  run.on_login_finished = [&] {
    if (run.next_login < clients) {
      all[static_cast<size_t>(run.next_login++)]->Login();
    } else if (run.logged_in + run.failed == clients && !std::exchange(logins_done, true)) {
      limit.cancel();
      start_relay();
    }
  };
  login_start = Clock::now();
  limit.expires_after(std::chrono::seconds(seconds));
  limit.async_wait([&](beast::error_code ec) {
    if (!ec) {
      std::fprintf(stderr, "login phase hit its time limit\n");
      logins_done = true;
      login_end = relay_start = Clock::now();
      finish();
    }
  });
  while (run.next_login < std::min(concurrent, clients)) {
    all[static_cast<size_t>(run.next_login++)]->Login();
  }
  ioc.run();

  const double login_s = std::chrono::duration<double>(login_end - login_start).count();
  const double relay_s = std::chrono::duration<double>(relay_end - relay_start).count();
  std::printf("clients logged in:       %d of %d (%d failed) in %.2f s\n", run.logged_in, clients,
              run.failed, login_s);
  std::printf("signals relayed:         %d delivered, %d acknowledged, %d refused, in %.2f s\n",
              run.delivered, run.acked, run.errors, relay_s);
  std::printf("signals per second:      %.0f\n", relay_s > 0 ? run.delivered / relay_s : 0.0);
  std::printf("broker resident memory:  %.1f MiB before, %.1f MiB with the clients\n",
              rss_before / 1048576.0, rss_after / 1048576.0);
  std::printf("memory per connection:   %.1f KiB\n",
              run.logged_in > 0 ? (rss_after - rss_before) / 1024.0 / run.logged_in : 0.0);
  return run.logged_in == clients && run.delivered > 0 ? 0 : 1;
}
