// Open: the engine for a session by name. "" and "x11" are the user's X11 desktop; "test" is the
// synthetic test engine that tests and demos without a screen select.
//
// Thread-safety: may be called from any task.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/desktop/engine.h"

namespace kr::desktop {

// Fails with "desktop: unknown engine <name>" for a name it does not know; gives up when ctx ends.
[[nodiscard]] base::Result<std::shared_ptr<Engine>> Open(const base::Context& ctx,
                                                         const std::string& name,
                                                         const std::string& monitor);

}  // namespace kr::desktop
