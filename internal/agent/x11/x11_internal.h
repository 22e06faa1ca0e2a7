// The pieces of the X11 desktop, put together by OpenDesktop (x11.h).
#pragma once

#include <memory>

#include "internal/agent/platform.h"
#include "internal/agent/x11/connection.h"

namespace kr::agent::x11 {

// Capture and monitors; needs MIT-SHM and XFIXES, and RandR 1.5 for more than one monitor.
[[nodiscard]] base::Result<std::unique_ptr<Screen>> NewScreen(std::shared_ptr<Connection> conn);
// Input through XTEST.
[[nodiscard]] base::Result<std::unique_ptr<Input>> NewInput(std::shared_ptr<Connection> conn);

}  // namespace kr::agent::x11
