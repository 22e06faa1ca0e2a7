// The control socket's protocol: the records that local clients (the administrative commands,
// the settings server) exchange with the running host over a Unix-domain socket, where the
// socket lives, and the client call for the one-request, one-reply commands. The server is
// CtlServer (ctl_server.h); the pairing conversation streams PairEvent lines (pairer.h).
//
// Every message is one JSON object on one line. A connection carries one request and one
// reply, except "pair", which streams events and takes the owner's answers.
//
// Plain records and a blocking call; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/status.h"
#include "internal/base/time.h"
#include "internal/host/store.h"

namespace kr::host {

// "$XDG_RUNTIME_DIR/kestavine-remote-host.sock" when that variable is set and not empty, else
// "host.sock" in dir (the configuration directory).
std::string DefaultCtlPath(const std::string& dir);

// Client to host. Optional members are left out of the JSON when empty, absent or 0.
struct CtlRequest {
  std::string cmd;     // "status", "set-name", "set-idle", "set-rights", "set-secret", "revoke",
                       // "disconnect" or "pair"
  std::string id;      // a master's 9-digit device ID
  std::string name;    // the PC's new name
  std::string secret;  // 128 hexadecimal digits; empty: no pairing password
  std::optional<Rights> rights;  // a master's new rights
  int idle = 0;                  // idle time-out in minutes

  base::OrderedJson ToJSON() const;
  static base::Result<CtlRequest> FromJSON(const base::Json& v);
  bool operator==(const CtlRequest&) const = default;
};

// Host to client. Optional members are left out of the JSON when empty, absent, 0 or false.
struct CtlReply {
  bool ok = false;
  std::string error;
  bool found = false;               // "revoke", "set-rights": the master was paired
  std::string id;                   // "status": the PC's device ID
  std::string name;                 // "status": the PC's name
  bool online = false;              // "status": the broker connection is up
  std::string session;              // "status": device ID of the master holding the PC
  std::string session_name;         // "status": that master's name
  std::optional<base::Time> since;  // "status": when it took the PC
  int waiting = 0;                  // "status": masters waiting for the PC

  base::OrderedJson ToJSON() const;
  static base::Result<CtlReply> FromJSON(const base::Json& v);
  bool operator==(const CtlReply&) const = default;
};

// Client to host inside the pairing conversation: the owner's answer to a request.
struct CtlAnswer {
  bool answer = false;

  base::OrderedJson ToJSON() const;
  static base::Result<CtlAnswer> FromJSON(const base::Json& v);
};

// What CtlCall gives back.
struct CtlOutcome {
  CtlReply reply;    // empty when no reply came
  base::Status err;  // ok exactly when the reply says ok; else the reply's error text, or
                     // what failed on the way
  bool connect_failed = false;  // the connect step failed: no host listens on the path
};

// Sends one request and reads its reply within 10 seconds on `clock` (connecting to a Unix-domain
// socket never waits). Connection failures are reported unchanged.
CtlOutcome CtlCall(const std::string& path, const CtlRequest& request,
                   base::Clock& clock = base::RealClock());

}  // namespace kr::host
