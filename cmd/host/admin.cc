#include "cmd/host/admin.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <istream>
#include <ostream>

#include "cmd/host/admin_terminal.h"
#include "cmd/host/admin_text.h"
#include "cmd/host/paths.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/host/ctl_conn.h"
#include "internal/host/instance_lock.h"
#include "internal/host/journal.h"
#include "internal/host/localtime.h"
#include "internal/host/pairer.h"
#include "internal/identity/identity.h"
#include "internal/pairing/pairing.h"

namespace kr::cmd {
namespace {

using host::CtlRequest;
using host::FormatLocal;
using identity::FormatID;

constexpr int kCodeAttempts = 5;
constexpr size_t kMinPassword = 12;

int Fail(Io io, const base::Status& err) {
  io.err << "error: " << err.text() << "\n";
  return 1;
}

int Fail(Io io, const std::string& text) { return Fail(io, base::Status::Error(text)); }

int Usage(Io io) {
  io.err << kUsage << "\n";
  return 2;
}

// Parses a command's options; the exit status to end with when they end the command.
std::optional<int> ParseOptions(base::FlagSet& flags, const std::vector<std::string>& args, Io io) {
  std::string output;
  return base::ExitStatus(flags.Parse(args, &output), output, io.err);
}

std::string Join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? sep : "") + parts[i];
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(s.begin(), s.end(), space);
  auto e = std::find_if_not(s.rbegin(), s.rend(), space).base();
  return b < e ? std::string(b, e) : "";
}

// The integer at the start of s: spaces skipped, an optional sign, then digits; the rest is
// ignored.
std::optional<int> LeadingInt(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  long long v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); i++) {
    v = v * 10 + (s[i] - '0');
    if (v > INT_MAX) return std::nullopt;
  }
  return static_cast<int>(negative ? -v : v);
}

// A found flag and an error, the outcome of every offline change.
host::FoundResult Done(base::Status s) { return {false, std::move(s)}; }

// The password for pairing by password, typed twice without echo.
base::Result<std::string> ReadPassword(Io io) {
  if (!IsTerminal(io.in)) return base::Status::Error("run this command in a terminal");
  auto first = ReadHidden(io.out, io.in, "Remote pairing password (12 characters or more): ");
  if (!first.ok()) return first.status();
  if (CodePoints(*first) < kMinPassword) {
    return base::Status::Error("too short: 12 characters or more");
  }
  auto second = ReadHidden(io.out, io.in, "Again: ");
  if (!second.ok()) return second.status();
  if (*first != *second) return base::Status::Error("the two entries differ");
  return first;
}

}  // namespace

host::CtlOutcome ViaService(const CtlRequest& request, const OfflineAction& offline) {
  host::CtlOutcome out = host::CtlCall(CtlPath(), request);
  if (out.err.ok() || !out.connect_failed) return out;
  // Nobody answers on the socket; a host may still run, reached through another socket (another
  // XDG_RUNTIME_DIR). It alone writes host.json then, or it would write our change away.
  (void)base::MkdirAll(ConfigDir(), 0700);  // a fresh machine has none yet; Open says why
  auto lock = host::InstanceLock::Acquire(LockPath());
  if (!lock.ok()) {
    if (lock.status().text() != host::kAlreadyRunning) return {.err = lock.status()};
    return {.err = base::Status::Error("the host is running but does not answer on " + CtlPath() +
                                       ": run this command in the host's session")};
  }
  auto store = host::Store::Open(StorePath());
  if (!store.ok()) return {.err = store.status()};
  host::FoundResult r = offline(**store);
  return {.reply = {.ok = r.status.ok(), .found = r.found}, .err = r.status};
}

int CmdList(const std::vector<std::string>&, Io io) {
  auto store = host::Store::Open(StorePath());
  if (!store.ok()) return Fail(io, store.status());
  const std::vector<host::Master> masters = (*store)->Masters();
  if (masters.empty()) io.out << "No paired master (kestavine-remote-host pair).\n";
  for (const host::Master& m : masters) {
    auto key = identity::DecodeKey(m.key);
    io.out << FormatID(m.id) << "  " << PadRight(m.name, 30) << " fingerprint "
           << (key.ok() ? pairing::Fingerprint(*key) : "(invalid key)") << "  paired "
           << FormatLocal(m.added, "%Y-%m-%d") << "  last session "
           << (m.last ? FormatLocal(*m.last, "%Y-%m-%d %H:%M") : "never") << "\n"
           << "    rights: " << FormatRights(m.EffectiveRights()) << "\n";
  }
  return 0;
}

int CmdRevoke(const std::vector<std::string>& args, Io io) {
  if (args.empty()) return Usage(io);
  auto id = identity::NormalizeID(Join(args, ""));
  if (!id.ok()) return Fail(io, id.status());
  auto r = ViaService({.cmd = "revoke", .id = *id}, [&](host::Store& s) { return s.Revoke(*id); });
  if (!r.err.ok()) return Fail(io, r.err);
  if (!r.reply.found) return Fail(io, FormatID(*id) + " is not paired");
  io.out << "Revoked " << FormatID(*id) << ".\n";
  return 0;
}

int CmdName(const std::vector<std::string>& args, Io io) {
  const std::string name = pairing::CleanName(Join(args, " "));
  if (name.empty()) return Usage(io);
  auto r = ViaService({.cmd = "set-name", .name = name},
                      [&](host::Store& s) { return Done(s.SetName(name)); });
  if (!r.err.ok()) return Fail(io, r.err);
  io.out << "Name: " << name << " (masters paired from now on see it; reconnect for the broker)\n";
  return 0;
}

int CmdStatus(const std::vector<std::string>&, Io io) {
  host::CtlOutcome r = host::CtlCall(CtlPath(), {.cmd = "status"});
  if (!r.err.ok()) {
    if (!r.connect_failed) return Fail(io, r.err);
    io.out << "The host service is not running.\n";
    return 0;
  }
  const host::CtlReply& st = r.reply;
  io.out << FormatID(st.id) << "  " << st.name << "  "
         << (st.online ? "online" : "offline (reconnecting)") << "\n";
  if (!st.session.empty()) {
    io.out << "Session with " << Quote(st.session_name) << " (" << FormatID(st.session)
           << ") since " << (st.since ? FormatLocal(*st.since, "%H:%M:%S") : "?") << "\n";
  }
  if (st.waiting > 0) io.out << st.waiting << " master(s) waiting for this PC\n";
  return 0;
}

int CmdDisconnect(const std::vector<std::string>&, Io io) {
  host::CtlOutcome r = host::CtlCall(CtlPath(), {.cmd = "disconnect"});
  if (!r.err.ok()) return Fail(io, r.err);
  io.out << "Session ended.\n";
  return 0;
}

int CmdRights(const std::vector<std::string>& args, Io io) {
  if (args.empty()) return Usage(io);
  std::vector<std::string> assignments, id_parts;
  for (const std::string& a : args) {
    (a.find('=') != std::string::npos ? assignments : id_parts).push_back(a);
  }
  auto id = identity::NormalizeID(Join(id_parts, ""));
  if (!id.ok()) return Fail(io, id.status());
  auto store = host::Store::Open(StorePath());
  if (!store.ok()) return Fail(io, store.status());
  auto master = (*store)->FindMaster(*id);
  if (!master) return Fail(io, FormatID(*id) + " is not paired");
  host::Rights rights = master->EffectiveRights();
  if (assignments.empty()) {
    io.out << FormatID(*id) << " " << Quote(master->name) << ": " << FormatRights(rights) << "\n";
    return 0;
  }
  for (const std::string& a : assignments) {
    const size_t eq = a.find('=');
    const std::string right = a.substr(0, eq), value = Lower(a.substr(eq + 1));
    bool on;
    if (value == "1" || value == "on" || value == "yes" || value == "true") {
      on = true;
    } else if (value == "0" || value == "off" || value == "no" || value == "false") {
      on = false;
    } else {
      return Fail(io, a + ": use on or off");
    }
    const std::string key = Lower(right);
    bool* field = key == "control"      ? &rights.control
                  : key == "clipboard"  ? &rights.clipboard
                  : key == "files"      ? &rights.files
                  : key == "power"      ? &rights.power
                  : key == "unattended" ? &rights.unattended
                                        : nullptr;
    if (!field) {
      return Fail(
          io, "unknown right " + Quote(right) + " (control, clipboard, files, power, unattended)");
    }
    *field = on;
  }
  auto r = ViaService({.cmd = "set-rights", .id = *id, .rights = rights},
                      [&](host::Store& s) { return s.SetRights(*id, rights); });
  if (!r.err.ok()) return Fail(io, r.err);
  io.out << FormatID(*id) << " " << Quote(master->name) << ": " << FormatRights(rights)
         << " (from its next session)\n";
  return 0;
}

int CmdIdle(const std::vector<std::string>& args, Io io) {
  if (args.size() != 1) return Usage(io);
  const std::optional<int> minutes = LeadingInt(args[0]);
  if (!minutes || *minutes < 0) return Fail(io, "give a number of minutes (0 = never)");
  auto r = ViaService({.cmd = "set-idle", .idle = *minutes},
                      [&](host::Store& s) { return Done(s.SetIdleMinutes(*minutes)); });
  if (!r.err.ok()) return Fail(io, r.err);
  if (*minutes > 0) {
    io.out << "Sessions end after " << *minutes << " minutes without input.\n";
  } else {
    io.out << "Sessions no longer end on inactivity.\n";
  }
  return 0;
}

int CmdJournal(const std::vector<std::string>& args, Io io) {
  base::FlagSet flags("journal");
  int n = 0;
  flags.Int("n", &n, 20, "number of entries");
  if (auto status = ParseOptions(flags, args, io)) return *status;
  if (n < 0) return Fail(io, "-n: give a number of entries (0 or more)");
  host::JournalRead read = host::ReadJournal(JournalPath(), n);
  if (!read.status.ok()) return Fail(io, read.status);
  if (read.entries.empty()) io.out << "No session yet.\n";
  for (const host::JournalEntry& e : read.entries) {
    io.out << FormatLocal(e.start, "%Y-%m-%d %H:%M:%S") << " → "
           << (e.end ? FormatLocal(*e.end, "%H:%M:%S") : "…") << "  " << FormatID(e.master) << "  "
           << PadRight(Quote(e.name), 28) << " " << PadRight(e.reason, 14) << " " << e.route
           << "\n";
  }
  return 0;
}

int CmdPassword(const std::vector<std::string>& args, Io io) {
  base::FlagSet flags("password");
  bool off = false;
  flags.Bool("off", &off, false, "disable remote pairing by password");
  if (auto status = ParseOptions(flags, args, io)) return *status;
  std::string secret;  // raw bytes; empty: pairing by password off
  if (!off) {
    auto me = identity::LoadOrCreate(KeyPath());
    if (!me.ok()) return Fail(io, me.status());
    auto password = ReadPassword(io);
    if (!password.ok()) return Fail(io, password.status());
    auto derived = pairing::DeriveSecret("password", me->DeviceID(), *password);
    if (!derived.ok()) return Fail(io, derived.status());
    secret = std::move(*derived);
  }
  auto r = ViaService({.cmd = "set-secret", .secret = base::HexEncode(secret)},
                      [&](host::Store& s) { return Done(s.SetPairingSecret(secret)); });
  if (!r.err.ok()) return Fail(io, r.err);
  io.out << (off ? "Remote pairing by password disabled.\n"
                 : "Remote pairing password set. It only serves to pair, never to open "
                   "sessions.\n");
  return 0;
}

int CmdPair(const std::vector<std::string>&, Io io) {
  auto me = identity::LoadOrCreate(KeyPath());
  if (!me.ok()) return Fail(io, me.status());
  const base::Context ctx = base::Context::Background();
  auto conn = host::CtlConn::Dial(ctx, CtlPath());
  if (!conn.ok()) {
    return Fail(io,
                "the host service is not running (kestavine-remote-host run, or systemctl "
                "--user start kestavine-remote-host)");
  }
  if (base::Status err =
          (*conn)->WriteLine(ctx, base::EncodeJSON(CtlRequest{.cmd = "pair"}.ToJSON()));
      !err.ok()) {
    return Fail(io, err);
  }
  base::Status unsent;  // an answer that could not be sent
  for (;;) {
    auto line = (*conn)->ReadLine(ctx);
    if (!line.ok() && !unsent.ok()) return Fail(io, unsent);
    if (!line.ok()) return Fail(io, "connection to the host service lost");
    auto v = base::ParseJSON(*line);
    if (!v.ok()) continue;
    auto e = host::PairEvent::FromJSON(*v);
    if (!e.ok()) continue;
    if (e->event == "code") {
      io.out << "\nPairing code:  " << pairing::FormatCode(e->code) << "\n\n"
             << "On the master: \"Ajouter un PC\", ID " << FormatID(me->DeviceID())
             << " and this code.\n"
             << "Valid until " << FormatLocal(e->expires, "%H:%M")
             << ", single use. Ctrl+C cancels.\n\n"
             << std::flush;
    } else if (e->event == "attempt") {
      io.out << "Pairing attempt " << e->attempts << "/" << kCodeAttempts << " from "
             << Quote(e->name) << " (" << e->id << ")…\n"
             << std::flush;
    } else if (e->event == "request") {
      io.out << "\nMaster " << Quote(e->name) << " (ID " << e->id
             << ")\nFingerprint: " << e->fingerprint << "  — the master shows the same one.\n"
             << "Allow this master to control this PC? [y/N] " << std::flush;
      std::string answer;
      std::getline(io.in, answer);
      answer = Lower(Trim(answer));
      const bool yes = answer == "y" || answer == "yes" || answer == "o" || answer == "oui";
      // An answer that comes too late finds the pairing ended; its last event says how.
      unsent = (*conn)->WriteLine(ctx, base::EncodeJSON(host::CtlAnswer{yes}.ToJSON()));
    } else if (e->event == "done") {
      if (!e->ok) return Fail(io, "pairing not completed (" + e->reason + ")");
      io.out << "Paired with " << Quote(e->name) << ".\n";
      return 0;
    } else if (e->event == "expired") {
      return Fail(io, "the code expired");
    }
  }
}

}  // namespace kr::cmd
