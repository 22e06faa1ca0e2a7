// PairFollow: one pairing conversation on the control socket, held for the settings page.
//
// Open connects to the running host (2 seconds at most) and asks it for a pairing code; a reader
// task then records every PairEvent the host streams, in order, until the host ends the
// conversation or the connection closes (`done`). The page polls the record with Since and hands
// in the owner's answer with Answer. Destroying the follow closes the connection, which withdraws
// the code in the host.
//
// Thread-safety: every method may be called from any thread. One lock guards the events and the
// done flag; the reader appends under it. Answer writes while the reader reads: the two
// directions of the connection are independent.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/notification.h"
#include "internal/base/status.h"
#include "internal/host/ctl_conn.h"
#include "internal/host/pairer.h"

namespace kr::cmd {

class PairFollow {
 public:
  // Fails with "le service ne tourne pas" when nobody answers on the socket at ctl_path.
  [[nodiscard]] static base::Result<std::unique_ptr<PairFollow>> Open(const std::string& ctl_path);
  ~PairFollow();
  PairFollow(const PairFollow&) = delete;
  PairFollow& operator=(const PairFollow&) = delete;

  struct Progress {
    std::vector<host::PairEvent> events;  // from the position asked for to the end
    bool done = false;
    // Notified at the next change: a new event or the end.
    std::shared_ptr<const base::Notification> changed;
  };
  // The events from position `from` on ("code" events carry the code in display form).
  Progress Since(size_t from);

  // Sends the owner's answer to the master's request.
  base::Status Answer(bool allow);

  // Closes the connection, which withdraws the code; the conversation is then done.
  void Close() { conn_->Shutdown(); }

 private:
  explicit PairFollow(std::unique_ptr<host::CtlConn> conn);
  void Read();
  // Records a change and wakes whoever waits for one.
  void ChangedLocked();

  std::unique_ptr<host::CtlConn> conn_;
  std::mutex mu_;
  std::vector<host::PairEvent> events_;                      // guarded by mu_
  bool done_ = false;                                        // guarded by mu_
  std::shared_ptr<base::Notification> changed_ =             // guarded by mu_
      std::make_shared<base::Notification>();
  std::jthread reader_;
};

}  // namespace kr::cmd
