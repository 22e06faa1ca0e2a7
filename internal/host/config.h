// Config: the settings of one running host, filled by the command line (or the service with
// its defaults) and never changed after the host is made.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/desktop/engine.h"
#include "internal/host/journal.h"
#include "internal/host/local_ui.h"
#include "internal/host/store.h"
#include "internal/identity/identity.h"

namespace kr::host {

struct SessionRequest;

// The whole life of one admitted session; runs on its own task. Its context ends when the
// session must end (the reason is then on the slot).
using SessionFunc =
    std::function<base::Status(const base::Context& ctx, const SessionRequest& req)>;

struct Config {
  std::string broker_url;
  identity::Identity identity;
  std::string name;  // forced by -name; empty: the store's name, then the host name
  std::shared_ptr<Store> store;
  std::shared_ptr<Journal> journal;
  std::string lock_path;           // held while the host runs (instance_lock.h); empty: none
  std::string ctl_path;            // control socket; empty: none
  std::string engine;              // desktop engine name; empty: the platform's choice
  desktop::OpenFunc open_desktop;  // opens a session's engine; empty: no desktop to show
  std::shared_ptr<LocalUI> ui;     // asks the person at the PC; empty: nobody can be asked
  std::string files_dir;           // where received files are saved
  bool include_loopback = false;   // loopback ICE candidates too (tests, demos on one machine)
  base::Duration setup_timeout{};  // peer-link set-up limit; 0: 30 s
  base::Duration idle_limit{};     // replaces the store's idle time-out when set
  bool force_relay = false;
  int max_width = 0, max_height = 0, fps = 0, bitrate_kbps = 0;  // <= 0: media defaults
  base::Logger log;
  std::string version;

  // What an admitted offer runs; empty: the live session.
  SessionFunc session;
  // Time of the host's own rules (back-off, reservations, waiting list, takeover, resume);
  // empty: the system clock. Network time limits always run on the system clock.
  base::Clock* clock = nullptr;
  base::Duration handover_timeout{};  // time the holder has to answer a takeover; 0: 30 s
};

// The name shown to masters: the forced name, else the store's name setting, else the computer's
// host name. Read afresh each time, so a new setting shows at the next use.
std::string HostName(const Config& cfg);

// A child of ctx for one request to the broker (a refusal, a notice, an ICE refresh, a pairing
// reply): ten seconds of real time.
std::pair<base::Context, base::CancelFunc> NetworkDeadline(const base::Context& ctx);

}  // namespace kr::host
