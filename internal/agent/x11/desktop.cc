/*
 * Opens one connection and builds the screen and the input on it, so both share it; the first step
 * that fails returns its status instead of a Desktop.
 */
#include "internal/agent/x11/connection.h"
#include "internal/agent/x11/x11.h"
#include "internal/agent/x11/x11_internal.h"

namespace kr::agent::x11 {

base::Result<Desktop> OpenDesktop(const std::string& display) {
  auto conn = Connection::Open(display);
  if (!conn.ok()) return conn.status();
  auto screen = NewScreen(*conn);
  if (!screen.ok()) return screen.status();
  auto input = NewInput(*conn);
  if (!input.ok()) return input.status();
  return Desktop{.name = display, .screen = std::move(*screen), .input = std::move(*input)};
}

}  // namespace kr::agent::x11
