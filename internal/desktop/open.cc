#include "internal/desktop/open.h"

#include "internal/desktop/test_engine.h"
#include "internal/desktop/x11_engine.h"

namespace kr::desktop {

base::Result<std::shared_ptr<Engine>> Open(const base::Context& ctx, const std::string& name,
                                           const std::string& monitor) {
  if (name == "test") return OpenTestEngine(monitor);
  // Without DISPLAY there is no graphical session to pick, and "x11" fails the same way.
  if (name.empty() || name == "x11") return OpenX11(ctx, monitor);
  return base::Status::Error("desktop: unknown engine " + name);
}

}  // namespace kr::desktop
