// A connection to an X server with its first screen, for the X11 backends of the agent.
//
// Thread-safety: xcb connections may be used from several threads; each backend still keeps to
// its own task.
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <string>

#include "internal/base/status.h"

namespace kr::agent::x11 {

class Connection {
 public:
  // Connects to `display` (empty: $DISPLAY).
  [[nodiscard]] static base::Result<std::shared_ptr<Connection>> Open(const std::string& display);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  // The atom of `name`, created when missing; XCB_ATOM_NONE when the server does not answer.
  xcb_atom_t Atom(const char* name);
  // The name of an atom; empty when unknown.
  std::string AtomName(xcb_atom_t atom);

 private:
  Connection(xcb_connection_t* c, xcb_screen_t* s) : c_(c), screen_(s) {}
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

// Frees an xcb reply when it goes out of scope.
template <class T>
using Reply = std::unique_ptr<T, decltype(&::free)>;
template <class T>
Reply<T> Take(T* reply) {
  return Reply<T>(reply, &::free);
}

}  // namespace kr::agent::x11
