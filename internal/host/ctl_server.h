// CtlServer: the running host's end of the control socket. It listens on a Unix-domain socket
// (file mode 0600), admits only processes of the host's own user or root (checked on every
// connection with the peer's credentials), and serves each connection on a task of its own:
// one request and one reply (ctl.h), or the pairing conversation, which streams the events of a
// newly opened code and hands the owner's answers to it. A client that leaves the conversation
// withdraws its code.
//
// Start and the destructor are called by the host's run; connections are served concurrently,
// each through the host's and the store's own locking.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/status.h"
#include "internal/base/task_group.h"
#include "internal/host/admission.h"
#include "internal/host/config.h"
#include "internal/host/ctl.h"
#include "internal/host/pairer.h"

namespace kr::host {

class CtlConn;

// What the control socket asks of the running host; the rest it reads from the host's Config.
class HostControl {
 public:
  virtual ~HostControl() = default;
  virtual Admission::State Snapshot() = 0;
  // Unpairs the master and ends its session.
  virtual FoundResult Revoke(const std::string& id) = 0;
  // Ends any session at the owner's request; false when none ran.
  virtual bool Disconnect() = 0;
  // Opens a pairing code (pairer.h).
  virtual base::Result<std::shared_ptr<CodeSession>> OpenCode() = 0;
};

class CtlServer {
 public:
  // Listens on path and serves until ctx ends or the server is destroyed. Fails with
  // "host: another kestavine-remote-host is already running" when a host answers on path; a
  // socket file left by a host that died is replaced.
  // cfg and host must outlive the server.
  [[nodiscard]] static base::Result<std::unique_ptr<CtlServer>> Start(const base::Context& ctx,
                                                                      const Config& cfg,
                                                                      HostControl& host,
                                                                      std::string path);
  // Ends every connection, closes the listener and removes the socket file.
  ~CtlServer();
  CtlServer(const CtlServer&) = delete;
  CtlServer& operator=(const CtlServer&) = delete;

 private:
  // The listening socket; closing it also removes the socket file.
  struct Listener {
    base::Fd fd;
    std::string path;
    Listener(base::Fd f, std::string p) : fd(std::move(f)), path(std::move(p)) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();
  };

  CtlServer(const base::Context& ctx, const Config& cfg, HostControl& host,
            std::unique_ptr<Listener> listener);

  void AcceptLoop();
  void Serve(CtlConn& conn);
  CtlReply Dispatch(const CtlRequest& req);
  void Pair(CtlConn& conn);

  const Config& cfg_;
  HostControl& host_;
  const std::unique_ptr<Listener> listener_;         // closed after every task ended
  std::pair<base::Context, base::CancelFunc> life_;  // the host's context, ended by ~CtlServer
  base::TaskGroup tasks_;
};

}  // namespace kr::host
