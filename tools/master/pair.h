// Pairing from the master's side (side A of the exchange): PairExchange holds one exchange as
// a state machine without I/O (the messages to send, the checks on the host's answers), and Pair
// runs it through a logged-in broker connection.
//
// The host's identity string holds its key and name, which the master learns only from the
// host's reply, after its own message went out. The exchange therefore keeps the random bytes
// of its scalar and starts again with the full identity strings when the reply comes; the
// message it computes is the same one, as it depends on the secret and those bytes only.
//
// A PairExchange is used by one thread at a time; Pair reads the client's signal queue, so no
// one else may read it meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/base/time.h"
#include "internal/brokerclient/client.h"
#include "internal/identity/identity.h"
#include "internal/pairing/pairing.h"

namespace kr::master {

// A host this master is paired with.
struct PairedHost {
  std::string id;    // 9 digits
  std::string key;   // the host's public key text
  std::string name;  // the name the host gave in its reply
  base::Time paired;

  bool operator==(const PairedHost&) const = default;
};

class PairExchange {
 public:
  // Prepares an exchange with the host `host_id` (9 digits) by method "code" (secret: the code,
  // in either letter case, with or without its hyphen) or "password". Derives the SPAKE2
  // secret, which takes a good fraction of a second.
  [[nodiscard]] static base::Result<PairExchange> Begin(const identity::Identity& me,
                                                        std::string_view name, std::string host_id,
                                                        std::string method,
                                                        std::string_view secret);

  const std::string& host_id() const { return host_id_; }
  const std::string& session() const { return session_; }

  // The "pair_start" to send first.
  pairing::Message StartMessage() const;
  // Takes the host's "pair_reply" with the sender's key text as the broker gave it, and returns
  // the "pair_confirm" to send. The confirmation goes out even when the host's own does not
  // verify, so the host ends the attempt at once ("bad_code") instead of holding it.
  base::Result<pairing::Message> OnReply(std::string_view host_key, const pairing::Message& reply);
  // Takes the host's "pair_done": the paired host, or "master: pairing not completed (REASON)".
  base::Result<PairedHost> OnDone(const pairing::Message& done, base::Time now) const;

 private:
  PairExchange() = default;
  // This master's identity string, as the host computes it from "pair_start".
  std::string IdentityA() const;

  std::string host_id_;
  std::string session_;
  std::string method_;
  std::string name_;    // cleaned, as sent
  std::string key_;     // this master's key text
  std::string secret_;  // 64 bytes
  std::string random_;  // 64 bytes behind this side's scalar
  std::string msg_;     // this side's message
  std::string host_key_;
  std::string host_name_;  // the reply's, cleaned for showing
  bool host_verified_ = false;
};

// Runs the exchange with the host through client: sends "pair_start", answers "pair_reply" and
// waits for "pair_done", ignoring every other signal. Fails with the exchange's errors, the
// broker's, or ctx's (the host's owner may take 2 minutes to approve a code).
base::Result<PairedHost> Pair(const base::Context& ctx, brokerclient::Client& client,
                              PairExchange& exchange, base::Clock& clock = base::RealClock());

}  // namespace kr::master
