// The agent's entry point on X11: the display named by DISPLAY, the one surface there is.
#include <signal.h>

#include <cstdlib>

#include "internal/agent/agent.h"
#include "internal/agent/x11/x11.h"

namespace kr::agent {

int Main(const std::vector<std::string>& args) {
  // A host that went away shows as failed writes, not as a signal that ends the agent.
  ::signal(SIGPIPE, SIG_IGN);
  const char* env = std::getenv("DISPLAY");
  const std::string display = env != nullptr ? env : "";
  Options o;
  o.log = base::Logger::Stderr();
  o.want = MonitorArg(args);
  o.open_desktop = [display] { return x11::OpenDesktop(display); };
  o.start_clipboard = [display] { return x11::StartClipboard(display); };
  return Run(o);
}

}  // namespace kr::agent
