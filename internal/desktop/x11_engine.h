// The X11 engine ("x11"): the user's X11 desktop, driven through the desktop agent. The agent is
// this same executable started as "<program> agent [-monitor ID]" in the user's graphical session
// (our DISPLAY and XAUTHORITY). Commands go down its standard input, one JSON line each; its
// standard output brings video packets and events ("hello", "desktop", "clip", "error"); its
// standard error is its log, re-logged line by line with component="agent".
//
// Opening waits for the agent's first "hello" (at most kAgentStartLimit, or until the caller gives
// up); Close asks it to quit
// and kills it when it has not exited kAgentQuitLimit later. Locking the screen is the agent's
// job ("lock"); restarting the PC runs a command of the host's.
//
// Besides Engine the engine offers Screens, Clipboard (the agent's last four unread changes are
// kept, newer ones dropped), Power and GstSource; no SAS, no Sound.
//
// Thread-safety: every method may be called from any task. One video stream at a time: a new
// Start ends the previous stream with "video restarted".
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/desktop/engine.h"

namespace kr::desktop {

inline constexpr auto kAgentStartLimit = std::chrono::seconds(15);
inline constexpr auto kAgentQuitLimit = std::chrono::seconds(3);

// How the agent is started: `program` with the arguments "agent" and, for a chosen monitor,
// "-monitor" and its ID (one argument, whatever it holds).
struct AgentCommand {
  std::string program = "/proc/self/exe";  // this executable, even once replaced on disk
  std::map<std::string, std::string> env;  // added to our own environment
};

struct X11Settings {
  AgentCommand agent;
  // Restart runs this and waits for it: systemd reboots the PC 5 s later.
  std::vector<std::string> restart = {"systemd-run", "--user", "--on-active=5", "systemctl",
                                      "reboot"};
  base::Clock* clock = &base::RealClock();  // times the start and quit limits
  base::Logger log = base::Logger::Stderr();
};

// Starts the agent and waits for its "hello". Without a display (DISPLAY, from settings.agent.env
// or our environment) it fails with "desktop: no supported graphical session"; an agent that ends
// first fails it with "desktop: the agent stopped before it was ready (see the service log)", one
// that stays silent with "desktop: the agent did not start in time". When ctx ends first the
// agent is stopped and ctx's error returned.
[[nodiscard]] base::Result<std::shared_ptr<Engine>> OpenX11(const base::Context& ctx,
                                                            const std::string& monitor,
                                                            X11Settings settings = {});

}  // namespace kr::desktop
