/*
 * Turns the command line into calls on the identity, pairing and connection code, and their
 * outcome into an exit status. Main picks a command by the first argument; the command declares
 * its flags, runs ParseFlags, checks what is left and only then loads the identity or the paired
 * hosts from the directory. CmdPair stores the host that CmdConnect later looks up, so pairing has
 * to come first and with the same directory. Errors after the usage checks go through Fail, which
 * gives status 1.
 */
#include "tools/master/cli.h"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/base/time.h"
#include "internal/brokerclient/client.h"
#include "internal/pairing/pairing.h"
#include "tools/master/connect.h"
#include "tools/master/pair.h"
#include "tools/master/profile.h"

namespace kr::master {
namespace {

using namespace std::chrono_literals;

// The host's owner has 2 minutes to allow a master; the exchange and the broker need little.
constexpr base::Duration kPairLimit = 3min;

// Holds references only, so it can be passed by value, but the three streams must outlive the
// command.
struct Io {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
};

int Fail(Io io, const base::Status& err) {
  io.err << "error: " << err.text() << "\n";
  return 1;
}

std::string HostName() {
  char buf[256] = {};
  // The zeroed buffer and the one byte held back keep the name terminated even when gethostname
  // cuts it short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "master";
  return buf;
}

// Parses flags that may come before or after the positional arguments, which are returned.
// Gives the exit status to end with when the flags end the command.
std::optional<int> ParseFlags(base::FlagSet& flags, const std::vector<std::string>& args, Io io,
                              std::vector<std::string>& positional) {
  size_t i = 0;
  // The flag parser gets everything from the first argument that starts with '-'. In "12 34 -pli
  // 56" this loop takes 12 and 34, and flags.Args() adds 56 after the parsing.
  for (; i < args.size() && !args[i].starts_with("-"); i++) positional.push_back(args[i]);
  std::string output;
  const auto parsed = flags.Parse(
      std::vector<std::string>(args.begin() + static_cast<long>(i), args.end()), &output);
  if (auto status = base::ExitStatus(parsed, output, io.err)) return status;
  positional.insert(positional.end(), flags.Args().begin(), flags.Args().end());
  return std::nullopt;
}

// Without echo from the process's terminal, else one line of the input.
base::Result<std::string> ReadPassword(Io io) {
  // Only the process's own terminal gets the prompt. Another stream passed as io.in, or a piped
  // standard input, is read as a plain line.
  const bool terminal = &io.in == &std::cin && ::isatty(STDIN_FILENO);
  termios saved{};
  if (terminal) {
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    io.out << "Pairing password: " << std::flush;
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(io.in, line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    io.out << "\n";
  }
  if (!got) return base::Status::Error("master: no password given");
  // A line piped in with CRLF would otherwise keep the '\r' as part of the password. An empty line
  // is returned as an empty password; only the end of the input counts as none given.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int CmdID(const std::vector<std::string>& args, Io io) {
  base::FlagSet flags("id");
  std::string dir;
  flags.String("dir", &dir, DefaultDir(), "the master's directory");
  std::vector<std::string> rest;
  if (auto status = ParseFlags(flags, args, io, rest)) return *status;
  auto me = LoadIdentity(dir);
  if (!me.ok()) return Fail(io, me.status());
  io.out << identity::FormatID(me->DeviceID()) << "\n";
  return 0;
}

int CmdList(const std::vector<std::string>& args, Io io) {
  base::FlagSet flags("list");
  std::string dir;
  flags.String("dir", &dir, DefaultDir(), "the master's directory");
  std::vector<std::string> rest;
  if (auto status = ParseFlags(flags, args, io, rest)) return *status;
  auto hosts = LoadHosts(dir);
  if (!hosts.ok()) return Fail(io, hosts.status());
  if (hosts->empty()) io.out << "No paired host.\n";
  for (const PairedHost& h : *hosts) {
    // A stored key that cannot be decoded shows as "?", so one bad entry does not hide the other
    // hosts.
    auto key = identity::DecodeKey(h.key);
    io.out << identity::FormatID(h.id) << "  " << h.name << "  fingerprint "
           << (key.ok() ? pairing::Fingerprint(*key) : "?") << "\n";
  }
  return 0;
}

int CmdPair(const std::vector<std::string>& args, Io io) {
  base::FlagSet flags("pair");
  std::string dir, broker, name, code;
  bool password = false;
  flags.String("dir", &dir, DefaultDir(), "the master's directory");
  flags.String("broker", &broker, kDefaultBrokerURL, "broker URL");
  flags.String("name", &name, HostName(), "name shown to the host");
  flags.String("code", &code, "", "pairing code shown on the host");
  flags.Bool("password", &password, false, "pair with the host's pairing password");
  std::vector<std::string> rest;
  if (auto status = ParseFlags(flags, args, io, rest)) return *status;
  // Exactly one of -code and -password must be given. With neither, both sides of the comparison
  // are true; with both, they are both false; either way the usage is printed.
  if (rest.empty() || code.empty() == !password) {
    io.err << kUsage << "\n";
    return 2;
  }
  // The ID may be typed in several pieces: "123 456" as two arguments becomes "123456" before
  // NormalizeID checks it.
  std::string joined;
  for (const std::string& a : rest) joined += a;
  auto host = identity::NormalizeID(joined);
  if (!host.ok()) return Fail(io, host.status());
  auto me = LoadIdentity(dir);
  if (!me.ok()) return Fail(io, me.status());
  std::string secret = code;
  if (password) {
    auto typed = ReadPassword(io);
    if (!typed.ok()) return Fail(io, typed.status());
    secret = std::move(*typed);
  }
  // Begin runs before the broker is dialled, so an exchange that cannot start ends without a
  // connection.
  auto exchange = PairExchange::Begin(*me, name, *host, password ? "password" : "code", secret);
  if (!exchange.ok()) return Fail(io, exchange.status());

  const std::string shown = pairing::CleanName(name);
  // Flushed because the steps below may wait for minutes, and the fingerprint has to be readable
  // meanwhile.
  io.out << "Pairing with " << identity::FormatID(*host) << " as \"" << shown
         << "\"; this master's fingerprint: " << pairing::Fingerprint(me->public_key) << "\n"
         << std::flush;
  // The limit starts after any password has been typed and covers both the dialling and the
  // exchange.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), base::RealClock(), kPairLimit);
  auto client = brokerclient::Client::Dial(ctx, broker, *me, "master", shown);
  if (!client.ok()) {
    cancel();
    return Fail(io, client.status());
  }
  auto paired = Pair(ctx, **client, *exchange);
  cancel();
  (*client)->Close();
  if (!paired.ok()) return Fail(io, paired.status());
  // Only a completed pairing is saved. If saving fails, the command ends with 1 and the "Paired
  // with" line is not printed.
  if (base::Status err = SaveHost(dir, *paired); !err.ok()) return Fail(io, err);
  io.out << "Paired with \"" << paired->name << "\" (" << identity::FormatID(paired->id) << ").\n";
  return 0;
}

// A duration as "1h2m3.5s", "90s" or "250ms".
std::optional<base::Duration> ParseDuration(std::string_view text) {
  using Seconds = std::chrono::duration<double>;
  // "ms" stands before "m" because the first match wins: with "m" first, "250ms" would be read as
  // 250 minutes and the leftover "s" refused.
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ms", 1e-3}, {"h", 3600}, {"m", 60}, {"s", 1}};
  if (text.empty()) return std::nullopt;
  double total = 0;
  // Each round takes one number and its unit. For "1h2m3.5s" the total grows to 3600, 3720 and
  // then 3723.5 seconds. A number without a unit, such as "90", is refused, while units may repeat
  // or come in any order.
  while (!text.empty()) {
    size_t n = 0;
    while (n < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[n])) || text[n] == '.')) {
      n++;
    }
    if (n == 0) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
    // from_chars stops at the second dot of "1.2.3", short of the end found above, so such a
    // number is refused.
    if (ec != std::errc() || end != text.data() + n) return std::nullopt;
    text.remove_prefix(n);
    bool known = false;
    for (const auto& [unit, seconds] : kUnits) {
      if (text.starts_with(unit)) {
        total += value * seconds;
        text.remove_prefix(unit.size());
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return std::chrono::duration_cast<base::Duration>(Seconds(total));
}

int CmdConnect(const std::vector<std::string>& args, Io io) {
  base::FlagSet flags("connect");
  std::string dir, duration;
  ConnectOptions o;
  bool commands = false;
  flags.String("dir", &dir, DefaultDir(), "the master's directory");
  flags.String("broker", &o.broker, kDefaultBrokerURL, "broker URL");
  flags.String("name", &o.name, HostName(), "name shown to the broker");
  flags.Bool("loopback", &o.loopback, false, "connect over 127.0.0.1 only (tests and demos)");
  flags.String("png", &o.png, "", "write the newest video picture to this PNG file");
  flags.String("send", &o.send, "", "send this file to the host");
  flags.String("clip", &o.clip, "", "set the PC's clipboard to this text");
  flags.Bool("input", &o.input, false, "send a short pointer and keyboard sequence");
  flags.Bool("pli", &o.pli, false, "ask for a key frame by RTCP once the video arrives");
  flags.Bool("kf", &o.kf, false, "ask for a key frame by control message");
  flags.String("quality", &o.quality, "", "video quality: auto, speed or quality");
  flags.String("for", &duration, "",
               "leave this long after the session starts (90s, 2m, 1h30m)");
  flags.Bool("stdin", &commands, false, "send each line of the input as a control message");
  std::vector<std::string> rest;
  if (auto status = ParseFlags(flags, args, io, rest)) return *status;
  if (rest.empty()) {
    io.err << kUsage << "\n";
    return 2;
  }
  if (!duration.empty()) {
    auto d = ParseDuration(duration);
    if (!d || *d <= base::Duration::zero()) {
      io.err << "invalid duration \"" << duration << "\" for -for\n" << flags.Usage();
      return 2;
    }
    o.duration = *d;
  }
  if (!o.quality.empty() && o.quality != "auto" && o.quality != "speed" && o.quality != "quality") {
    io.err << "-quality is auto, speed or quality\n" << flags.Usage();
    return 2;
  }
  // This is the process's standard input itself, whatever stream io.in is.
  if (commands) o.commands_fd = STDIN_FILENO;
  std::string joined;
  for (const std::string& a : rest) joined += a;
  auto id = identity::NormalizeID(joined);
  if (!id.ok()) return Fail(io, id.status());
  auto me = LoadIdentity(dir);
  if (!me.ok()) return Fail(io, me.status());
  auto hosts = LoadHosts(dir);
  if (!hosts.ok()) return Fail(io, hosts.status());
  const PairedHost* host = nullptr;
  // host points into *hosts, which therefore has to live until Connect returns. If an ID is stored
  // twice, the last entry is used.
  for (const PairedHost& h : *hosts) {
    if (h.id == *id) host = &h;
  }
  if (host == nullptr) {
    return Fail(io, base::Status::Error("master: not paired with " + identity::FormatID(*id)));
  }
  o.name = pairing::CleanName(o.name);
  base::Status s = Connect(base::Context::Background(), *me, *host, o, io.out, io.err);
  if (!s.ok()) return Fail(io, s);
  return 0;
}

}  // namespace

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
         std::istream& in) {
  using Command = std::function<int(const std::vector<std::string>&, Io)>;
  static const std::map<std::string, Command> commands = {
      {"connect", CmdConnect}, {"id", CmdID}, {"list", CmdList}, {"pair", CmdPair}};
  Io io{out, err, in};
  // The empty check comes first because args[0] does not exist then; an unknown command takes the
  // same way out.
  auto it = args.empty() ? commands.end() : commands.find(args[0]);
  if (it == commands.end()) {
    err << kUsage << "\n";
    return 2;
  }
  return it->second(std::vector<std::string>(args.begin() + 1, args.end()), io);
}

}  // namespace kr::master
