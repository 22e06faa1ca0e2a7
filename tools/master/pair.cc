/*
 * Carries out the master's half of a pairing, in which each side shows the other that it knows the
 * same code or password. Begin checks the method, derives the secret and computes the first
 * message; OnReply ties the answer to the expected host ID and records whether the host proved the
 * secret; OnDone turns that record into a PairedHost or an error. The three must run in that
 * order, since each relies on fields the one before has set. Pair drives them from the client's
 * signals and drops whatever does not belong to this exchange.
 */
#include "tools/master/pair.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal/base/encoding.h"

namespace kr::master {
namespace {

// Holds n raw bytes in a string, zeros included, so callers must go by its size. A failed random
// source gives an error, so the zero-filled buffer never passes for random data.
base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  base::Status err = pairing::SystemRandom({reinterpret_cast<uint8_t*>(out.data()), out.size()});
  if (!err.ok()) return err;
  return out;
}

// A code as typed: letter case and the display form's hyphen do not matter.
std::string NormalizeCode(std::string_view code) {
  // For example "ab2c-9xyz" and "AB2C 9XYZ" both become "AB2C9XYZ". Nothing is rejected here: a
  // wrong character or length stays in and simply derives another secret.
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    // The cast to unsigned char is required: toupper is undefined for the negative values a plain
    // char can hold.
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

base::Result<PairExchange> PairExchange::Begin(const identity::Identity& me, std::string_view name,
                                               std::string host_id, std::string method,
                                               std::string_view secret) {
  // Tested first, so an unknown method fails before the slow derivation below.
  if (method != "code" && method != "password") {
    return base::Status::Error("master: unknown pairing method " + method);
  }
  // A password is used byte for byte; changing its case or dropping a space would make it a
  // different password.
  const std::string typed = method == "code" ? NormalizeCode(secret) : std::string(secret);
  auto derived = pairing::DeriveSecret(method, host_id, typed);
  if (!derived.ok()) return derived.status();
  // Written as hex, the 16 bytes become a session text of 32 digits.
  auto session = RandomBytes(16);
  if (!session.ok()) return session.status();
  auto random = RandomBytes(64);
  if (!random.ok()) return random.status();

  PairExchange ex;
  // The moves start only here because DeriveSecret above still reads host_id and method.
  ex.host_id_ = std::move(host_id);
  ex.session_ = base::HexEncode(*session);
  ex.method_ = std::move(method);
  ex.name_ = pairing::CleanName(name);
  ex.key_ = me.PublicKeyString();
  ex.secret_ = std::move(*derived);
  ex.random_ = std::move(*random);
  // The host's identity is not known yet; the message does not depend on it.
  auto fixed = [&r = ex.random_](std::span<uint8_t> out) {
    // The smaller size bounds the copy: a request for 32 bytes takes the first 32 of random_, and
    // one for more than 64 leaves the rest of out unwritten.
    std::memcpy(out.data(), r.data(), std::min(out.size(), r.size()));
    return base::Status::OK();
  };
  // Of this first start only the message is kept. OnReply builds the state that finishes the
  // exchange.
  auto started = pairing::Start(pairing::Side::kA, ex.secret_, ex.IdentityA(), fixed, "");
  if (!started.ok()) return started.status();
  ex.msg_ = std::move(started->msg);
  return ex;
}

std::string PairExchange::IdentityA() const {
  // The host cleans the name it receives, and a cleaned name may clean further.
  return pairing::IdentityA(key_, pairing::CleanName(name_));
}

pairing::Message PairExchange::StartMessage() const {
  return {.kind = "pair_start", .session = session_, .method = method_, .name = name_, .msg = msg_};
}

base::Result<pairing::Message> PairExchange::OnReply(std::string_view host_key,
                                                     const pairing::Message& reply) {
  // The device ID computed from the key must equal the ID the user asked for, so a reply under
  // another key stops here before any field is changed.
  auto raw = identity::DecodeKey(host_key);
  if (!raw.ok() || identity::DeviceID(*raw) != host_id_) {
    return base::Status::Error("master: the reply does not come from the host's key");
  }
  host_key_ = host_key;
  host_name_ = pairing::CleanName(reply.name);
  auto fixed = [this](std::span<uint8_t> out) {
    std::memcpy(out.data(), random_.data(), std::min(out.size(), random_.size()));
    return base::Status::OK();
  };
  // The host put its name into its identity string exactly as the reply carries it.
  auto started = pairing::Start(pairing::Side::kA, secret_, IdentityA(), fixed,
                                pairing::IdentityB(host_key_, reply.name));
  if (!started.ok()) return started.status();
  auto confirm = started->state.Finish(reply.msg);
  if (!confirm.ok()) return confirm.status();
  // A failed check is only noted here and does not end the call; OnDone refuses the pairing
  // because of it.
  host_verified_ = started->state.Verify(reply.confirm).ok();
  return pairing::Message{.kind = "pair_confirm", .session = session_, .confirm = *confirm};
}

base::Result<PairedHost> PairExchange::OnDone(const pairing::Message& done, base::Time now) const {
  // A refusal is reported first, with the host's own reason, whether or not a reply came before
  // it.
  if (!done.ok) {
    return base::Status::Error("master: pairing not completed (" + done.reason + ")");
  }
  // A host that claims success without proving the secret is not the host.
  if (!host_verified_ || host_key_.empty()) {
    return base::Status::Error("master: the host's key confirmation failed");
  }
  return PairedHost{
      .id = host_id_, .key = host_key_, .name = host_name_, .paired = base::TruncateToSeconds(now)};
}

base::Result<PairedHost> Pair(const base::Context& ctx, brokerclient::Client& client,
                              PairExchange& exchange, base::Clock& clock) {
  const std::string& host = exchange.host_id();
  if (base::Status err = client.Send(ctx, host, exchange.StartMessage().ToJSON()); !err.ok()) {
    return err;
  }
  // Lets one reply through per run. A repeated "pair_reply" matches neither branch below and is
  // dropped, so the confirmation is sent once.
  bool confirmed = false;
  for (;;) {
    auto signal = client.NextSignal(ctx);
    if (!signal.ok()) return signal.status();
    // Signals from other senders, unreadable payloads and messages of another session are skipped
    // rather than treated as errors, so stray traffic cannot end a pairing in progress.
    if (signal->from != host) continue;
    auto v = base::ParseJSON(signal->payload);
    if (!v.ok()) continue;
    auto m = pairing::Message::FromJSON(*v);
    if (!m.ok() || m->session != exchange.session()) continue;
    if (m->kind == "pair_reply" && !confirmed) {
      auto confirm = exchange.OnReply(signal->from_key, *m);
      if (!confirm.ok()) return confirm.status();
      if (base::Status err = client.Send(ctx, host, confirm->ToJSON()); !err.ok()) return err;
      confirmed = true;
    } else if (m->kind == "pair_done") {
      // Reached even without an earlier reply, as when the host refuses at once. A claimed success
      // in that case fails in OnDone, where host_verified_ is still false.
      return exchange.OnDone(*m, clock.Now());
    }
  }
}

}  // namespace kr::master
