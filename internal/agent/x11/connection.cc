/*
 * Opens an xcb connection, picks the screen its display string selects and hands both out in a
 * shared object whose destructor disconnects. The atom lookups each wait for the server's reply,
 * so a call costs a round trip.
 */
#include "internal/agent/x11/connection.h"

#include <cstdlib>
#include <cstring>

namespace kr::agent::x11 {

base::Result<std::shared_ptr<Connection>> Connection::Open(const std::string& display) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  if (const int err = xcb_connection_has_error(c); err != 0) {
    // xcb_connect returns an object even on failure, and only xcb_disconnect frees it.
    xcb_disconnect(c);
    return base::Status::Error("x11: cannot open display \"" + display + "\" (error " +
                               std::to_string(err) + ")");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Screen 1 takes one step; a number past the last screen ends with rem at 0.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return base::Status::Error("x11: no screen");
  }
  return std::shared_ptr<Connection>(new Connection(c, it.data));
}

Connection::~Connection() { xcb_disconnect(c_); }

xcb_atom_t Connection::Atom(const char* name) {
  auto r = Take(xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::string Connection::AtomName(xcb_atom_t atom) {
  auto r = Take(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
  if (!r) return "";
  // The name in the reply has no terminating null, so its length must be passed.
  return std::string(xcb_get_atom_name_name(r.get()),
                     static_cast<size_t>(xcb_get_atom_name_name_length(r.get())));
}

}  // namespace kr::agent::x11
