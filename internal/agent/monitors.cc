/*
 * Settles which monitor is captured: the one with the wanted ID, else the last primary with a
 * non-zero width, else an added one that covers the whole screen.
 */
#include "internal/agent/platform.h"

#include <optional>

namespace kr::agent {

MonitorChoice PickMonitor(std::vector<Monitor> listed, const std::string& want,
                          std::pair<int, int> screen_size) {
  std::optional<size_t> primary;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].primary && listed[i].w != 0) primary = i;
  }
  if (!primary) {
    // Its own ID, not one of a listed monitor: what is named as captured is what is captured.
    listed.push_back(Monitor{.id = std::to_string(listed.size()),
                             .name = "primary",
                             .x = 0,
                             .y = 0,
                             .w = screen_size.first,
                             .h = screen_size.second,
                             .primary = true});
    primary = listed.size() - 1;
  }
  size_t chosen = *primary;
  if (!want.empty()) {
    // Runs after the addition, so the added monitor can be asked for by ID too. An unknown ID
    // leaves the primary chosen.
    for (size_t i = 0; i < listed.size(); ++i) {
      if (listed[i].id == want) {
        chosen = i;
        break;
      }
    }
  }
  // Copied out first, because the next line moves the list away.
  Monitor m = listed[chosen];
  return {.monitors = std::move(listed), .chosen = std::move(m)};
}

}  // namespace kr::agent
