/*
 * Sets the time limit for broker requests and finds the name the host shows.
 */
#include "internal/host/config.h"

#include <unistd.h>

namespace kr::host {

std::pair<base::Context, base::CancelFunc> NetworkDeadline(const base::Context& ctx) {
  return base::WithTimeout(ctx, base::RealClock(), std::chrono::seconds(10));
}

std::string HostName(const Config& cfg) {
  if (!cfg.name.empty()) return cfg.name;
  if (cfg.store) {
    if (std::string n = cfg.store->Name(); !n.empty()) return n;
  }
  char buf[256] = {};
  // One byte is held back from the zeroed buffer, so a cut name still ends properly.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace kr::host
