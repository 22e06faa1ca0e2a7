#include "internal/agent/platform.h"

namespace kr::agent {

Monitor PickMonitor(const std::vector<Monitor>& monitors, const std::string& want,
                    std::pair<int, int> screen_size) {
  if (!want.empty()) {
    for (const Monitor& m : monitors) {
      if (m.id == want) return m;
    }
  }
  const Monitor* primary = nullptr;
  for (const Monitor& m : monitors) {
    if (m.primary) primary = &m;
  }
  if (primary != nullptr && primary->w != 0) return *primary;
  return Monitor{.id = "0",
                 .name = "primary",
                 .x = 0,
                 .y = 0,
                 .w = screen_size.first,
                 .h = screen_size.second,
                 .primary = true};
}

}  // namespace kr::agent
