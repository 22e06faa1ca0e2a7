// SettingsServer: the short-lived local web server behind the settings page.
//
// It listens on 127.0.0.1 with a port the system picks and a fresh token of 24 random bytes
// (48 hexadecimal characters) that only the page's address carries. Every request passes the
// guard first: the Host header must name exactly that address (a page under another name, as a
// DNS-rebinding attack makes, is refused), and an API call must carry the token in "X-Token" and
// come from no other origin. Refused requests answer 403 "forbidden", change nothing and do not
// count as use. Every answer carries a strict Content-Security-Policy and forbids framing,
// referrers and caching.
//
// Routes: GET / gives the page when its query "t" is the token; GET /static/<file> the page's
// embedded files; /api/... the calls of SettingsApi, as JSON with bodies of at most 65536 bytes.
// A known path with another method answers 405, any other path 404.
//
// The server lives as long as a page uses it: a watchdog looks every 10 seconds and shuts the
// server down once the last accepted API call is more than 90 seconds old. Shutting down lets
// requests in progress finish; a pairing long poll answers at once.
//
// Thread-safety: requests run on the HTTP library's worker threads, the watchdog on its own task.
// Serve runs on the caller's thread; Shutdown and the accessors may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/status.h"

namespace kr::cmd {

inline constexpr size_t kMaxApiBody = 65536;

class SettingsServer {
 public:
  // Listens on 127.0.0.1. `clock` drives the watchdog and the pairing long poll.
  [[nodiscard]] static base::Result<std::unique_ptr<SettingsServer>> Listen(base::Clock& clock);
  ~SettingsServer();
  SettingsServer(const SettingsServer&) = delete;
  SettingsServer& operator=(const SettingsServer&) = delete;

  const std::string& addr() const;   // "127.0.0.1:PORT"
  const std::string& token() const;  // 48 lower-case hexadecimal characters
  // The page's address: http://ADDR/?t=TOKEN.
  std::string PageURL() const;

  // Serves until the server is shut down (ok), or fails with the serving error.
  base::Status Serve();
  // Stops accepting requests and lets those in progress finish. Called before Serve has started
  // listening, it takes effect at the watchdog's next look.
  void Shutdown();

 private:
  struct Impl;
  explicit SettingsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kr::cmd
