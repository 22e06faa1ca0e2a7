// The desktop agent: the process that the host starts in the user's graphical session for each
// session. It captures one monitor, encodes it to H.264 when the host asks for video, sends the
// RTP packets and its events as frames on standard output, injects the input that the host
// forwards, and keeps the clipboard in step both ways. Commands arrive on standard input, one JSON
// object a line; the log goes to standard error (agentproto.h has the vocabulary).
//
// Thread-safety: Run occupies the calling thread, which becomes the agent's main loop (the only
// user of the screen, the input and the encoder); it starts and joins a command reader task, the
// clipboard's task and the task that locks the session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/platform.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/status.h"

namespace kr::agent {

struct Options {
  int in_fd = 0;   // commands; its end counts as "quit"
  int out_fd = 1;  // frames
  base::Logger log;
  std::string want;  // monitor ID to capture; empty: the primary monitor
  // Attaches to the desktop; the agent cannot start without it.
  std::function<base::Result<Desktop>()> open_desktop;
  // Starts the clipboard's task, after "hello"; without it the clipboard is left alone.
  std::function<base::Result<std::unique_ptr<Clipboard>>()> start_clipboard;
  // Programs that lock the session, tried in order until one succeeds, where the desktop cannot
  // lock by itself (Desktop::lock).
  std::vector<std::vector<std::string>> lock_commands = {{"loginctl", "lock-session"},
                                                         {"xdg-screensaver", "lock"}};
  base::Clock* clock = &base::RealClock();  // paces the pictures
  // Times the video (its RTP timestamps, the refresh of a still screen): a monotonic reading, so
  // that setting the system clock does not show in the stream.
  std::function<base::Duration()> steady_now = [] {
    return std::chrono::steady_clock::now().time_since_epoch();
  };
};

// Runs the agent until "quit" or the end of its input (0), or until start-up fails (1).
int Run(const Options& options);

// The "agent" subcommand: `args` are the arguments after "agent". Runs with the standard streams
// on the platform's desktop: the X display named by DISPLAY (x11/main.cc), or the input desktop
// of the interactive window station (windows/main.cc).
int Main(const std::vector<std::string>& args);

// The monitor asked for: the value after the last "-monitor"; other arguments are ignored.
std::string MonitorArg(const std::vector<std::string>& args);

}  // namespace kr::agent
