// The agent's entry point on Windows: the input desktop of the interactive window station.
#include <fcntl.h>
#include <io.h>

#include "internal/agent/agent.h"
#include "internal/agent/windows/windows.h"

namespace kr::agent {

int Main(const std::vector<std::string>& args) {
  // Frames, commands and log lines are bytes: the C runtime must neither write a line feed as
  // CR LF nor stop reading at a ^Z.
  for (int fd : {0, 1, 2}) ::_setmode(fd, _O_BINARY);
  Options o;
  o.log = base::Logger::Stderr();
  o.want = MonitorArg(args);
  if (base::Status st = windows::AttachWindowStation(); !st.ok()) {
    o.log.Error("window station", {{"err", st}});
    return 1;
  }
  if (base::Status st = windows::StartMediaFoundation(); !st.ok()) {
    o.log.Error("media foundation", {{"err", st}});
    return 1;
  }
  o.open_desktop = windows::AttachDesktop;
  o.start_clipboard = windows::StartClipboard;
  return Run(o);
}

}  // namespace kr::agent
