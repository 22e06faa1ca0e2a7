// A session with a paired host, from the master's side: log in to the broker, offer a WebRTC
// connection (receive-only H.264 video and Opus sound, data channels "control" and "files", every
// ICE candidate in the offer) signed with the master's key, follow the host's notices
// ("confirming" while the person at the PC decides) until its answer or refusal, check that the
// answer is signed by the key the master paired with, apply it, and serve the session: every
// control message from the host is written to `out` as one JSON line, notices and progress go to
// `err`. The session ends with "bye", when the connection closes, or options.duration after the
// host's first message.
//
// Connect runs on the caller's thread and starts a few tasks of its own, all ended before it
// returns; `out` and `err` are written from the caller's thread only.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/base/time.h"
#include "internal/identity/identity.h"
#include "tools/master/pair.h"

namespace kr::master {

struct ConnectOptions {
  std::string broker;         // broker URL
  std::string name;           // the master's name at the broker
  bool loopback = false;      // ICE on 127.0.0.1 only (tests and demos on one machine)
  std::string png;            // write the newest decoded picture to this file
  std::string send;           // send this file on "files"
  std::string clip;           // set the PC's clipboard to this text
  bool input = false;         // send a short scripted pointer and keyboard sequence
  bool pli = false;           // ask for a key frame by RTCP once the video arrives
  bool kf = false;            // ask for a key frame by control message
  std::string quality;        // "auto", "speed" or "quality"
  // Leave this long after the host's first message (its "info"); 0: stay until "bye" or the end.
  base::Duration duration{};
  int commands_fd = -1;       // JSON lines read here are sent as they are on "control"
  // Leave without closing "control": the host learns of it only from the silence, as when the
  // master's network goes away.
  bool silent_leave = false;
  // From the offer to the open "control" channel: the person at the PC has 30 s to allow the
  // session and the host 30 s to set it up.
  base::Duration setup_limit = std::chrono::seconds(90);
};

// Fails with the broker's or the connection's errors, "master: offer refused (REASON...)",
// "master: the answer is not signed by the paired host", "master: connection not established:
// ...", a file transfer's error, or ctx's error.
base::Status Connect(const base::Context& ctx, const identity::Identity& me, const PairedHost& host,
                     const ConnectOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kr::master
