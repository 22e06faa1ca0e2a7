/*
 * Gives the question box its time-out; 400 ms left truncates to 0, which is raised to 1, as is a
 * deadline already past.
 */
#include "internal/host/local_ui.h"

#include <algorithm>

namespace kr::host {

int AskTimeoutSeconds(const base::Context& ctx, base::Clock& clock) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return 30;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*deadline - clock.Now());
  return std::max<int>(1, static_cast<int>(left.count()));
}

}  // namespace kr::host
