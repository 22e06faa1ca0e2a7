// Host: the running host. Run keeps one logged-in broker connection (redialled with back-off
// 1, 2, 4 ... 30 s; at once after a working connection was lost), refreshes the ICE servers
// every six hours and dispatches every incoming signal after checking that the sender's key
// derives to the sender's ID: pairing messages to the pairing service, offers, "watch",
// "unwatch" and "takeover" to admission (admission.h), which runs the sessions. The connection
// queues only what the host acts on (paired masters' signals, pairing messages and the strangers'
// offers it will refuse), so that a stranger's flood cannot push a paired master's signal out.
//
// The host owns the pairing service, admission and, while Run runs, the control socket, which
// reaches the host through the small HostControl interface.
//
// Thread-safety: all public methods may be called from any thread. Run is called once.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/serial_queue.h"
#include "internal/base/status.h"
#include "internal/base/time.h"
#include "internal/brokerclient/client.h"
#include "internal/host/admission.h"
#include "internal/host/config.h"
#include "internal/host/ctl_server.h"
#include "internal/host/pairer.h"

namespace kr::host {

class Host final : public HostControl {
 public:
  // Applies the defaults and reads a resume ticket left by the previous run. Never fails.
  explicit Host(Config cfg);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The forced name, else the store's name, else the computer's host name.
  std::string Name() { return HostName(cfg_); }

  // Runs until ctx is cancelled (then returns OK after shutting down) or fails to start.
  base::Status Run(const base::Context& ctx);

  // HostControl: what the control socket may do.
  Admission::State Snapshot() override;
  // Removes the master from the store, ends its session and drops it from the waiting list.
  FoundResult Revoke(const std::string& id) override;
  // Ends any session with reason "local"; false when none ran.
  bool Disconnect() override;
  base::Result<std::shared_ptr<CodeSession>> OpenCode() override { return pair_.OpenCode(); }

  // Ends the session of master (any session when empty) with reason; false when none matched.
  bool EndSession(const std::string& master, const std::string& reason) {
    return admission_.EndSession(master, reason);
  }

  const Config& config() const { return cfg_; }

 private:
  using ClientPtr = std::shared_ptr<brokerclient::Client>;

  void Serve(const base::Context& ctx, const ClientPtr& client);
  void OnSignal(const base::Context& ctx, const ClientPtr& client, const brokerclient::Signal& s);
  // The broker connection's filter: whether a signal deserves a place in its queue.
  bool WorthQueueing(const brokerclient::Signal& s);
  // True when a device that is not paired may be told "not_allowed" (and logged) now.
  bool MayRefuse(const std::string& from);

  Config cfg_;
  // Devices that are not paired, by when they were last refused. Only the filter uses it, on the
  // reading thread of the one broker connection there is at a time.
  std::map<std::string, base::Time> refused_;
  Pairer pair_{cfg_};
  Admission admission_;
  base::SerialQueue refusals_;  // "not_allowed" replies on their way to devices not paired
};

}  // namespace kr::host
