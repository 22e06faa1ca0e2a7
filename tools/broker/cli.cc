/*
 * Turns the argument list into either a Config to serve with or an exit code and a text to print.
 * Flags are first parsed into local variables, then checked, then copied into the Config, with the
 * TURN secret read from its file on the way. The first problem found ends the parse with code 2,
 * so one run reports one mistake. Listen address and certificate files are passed on unchecked;
 * Server::Start deals with them.
 */
#include "tools/broker/cli.h"

#include "internal/base/files.h"
#include "internal/base/flags.h"

namespace kr::broker {
namespace {

// "a,b,,c" as {"a", "b", "c"}.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    // For the last item find gives npos, which min turns into s.size(); start then becomes size +
    // 1 and ends the loop. An empty s makes one pass with an empty piece and gives an empty list.
    const size_t end = std::min(s.find(',', start), s.size());
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

CommandLine Exit(int code, std::string output) {
  CommandLine c;
  c.action = CommandLine::Action::kExit;
  c.exit_code = code;
  c.output = std::move(output);
  return c;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  std::string listen, cert, key, stun, turn, secret_file;
  int ttl = 0, threads = 0, rate = 0;
  base::FlagSet fs("kestavine-remote-broker");
  fs.String("listen", &listen, "127.0.0.1:8443",
            "address to listen on (IP:port; port 0 picks one)");
  fs.String("cert", &cert, "", "PEM certificate chain file; with -key, serve wss://");
  fs.String("key", &key, "", "PEM private key file for -cert");
  fs.String("stun", &stun, "", "comma-separated STUN URLs handed to devices");
  fs.String("turn", &turn, "", "comma-separated TURN URLs handed to devices with credentials");
  fs.String("turn-secret-file", &secret_file, "",
            "file holding the TURN shared secret (coturn static-auth-secret)");
  fs.Int("ice-ttl", &ttl, 86400, "lifetime of TURN credentials in seconds");
  fs.Int("threads", &threads, 2, "number of I/O threads");
  fs.Int("rate", &rate, 100, "messages per second one connection may send (bursts of twice that)");
  std::string out;
  switch (fs.Parse(args, &out)) {
    case base::FlagSet::Result::kHelp:
      return Exit(0, out);
    case base::FlagSet::Result::kError:
      return Exit(2, out);
    case base::FlagSet::Result::kOk:
      break;
  }
  if (!fs.Args().empty()) return Exit(2, "unexpected argument \"" + fs.Args()[0] + "\"\n");
  // The checks in Server::Start and Validate would refuse these values too, but here the message
  // can name the flags.
  if (ttl < 1 || threads < 1 || rate < 1) {
    return Exit(2, "-ice-ttl, -threads and -rate must be positive\n");
  }

  CommandLine c;
  Config& cfg = c.config;
  cfg.listen = listen;
  cfg.cert_file = cert;
  cfg.key_file = key;
  cfg.ice.stun = SplitList(stun);
  cfg.ice.turn = SplitList(turn);
  cfg.ice.ttl = std::chrono::seconds(ttl);
  cfg.threads = threads;
  cfg.rate = rate;
  // At the default rate of 100 this allows bursts of 200 messages.
  cfg.burst = 2.0 * rate;
  if (!secret_file.empty()) {
    base::Result<std::string> secret = base::ReadFile(secret_file);
    if (!secret.ok()) return Exit(2, "-turn-secret-file: " + secret.status().text() + "\n");
    // Text files usually end in a newline. The HMAC covers each byte of the secret, so a line end
    // left in place would give credentials that the TURN server rejects.
    std::string& s = *secret;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.empty()) return Exit(2, "-turn-secret-file: the file is empty\n");
    cfg.ice.turn_secret = std::move(s);
  }
  // This comes after the file is read, so a file that cannot be read is reported as such. A secret
  // without TURN URLs is accepted.
  if (!cfg.ice.turn.empty() && cfg.ice.turn_secret.empty()) {
    return Exit(2, "-turn needs -turn-secret-file\n");
  }
  return c;
}

}  // namespace kr::broker
