#include "internal/desktop/open.h"

#include "internal/desktop/test_engine.h"

namespace kr::desktop {

base::Result<std::shared_ptr<Engine>> Open(const std::string& name, const std::string& monitor) {
  if (name == "test") return OpenTestEngine(monitor);
  if (name.empty() || name == "x11") {
    return base::Status::Error("desktop: no supported graphical session");
  }
  return base::Status::Error("desktop: unknown engine " + name);
}

}  // namespace kr::desktop
