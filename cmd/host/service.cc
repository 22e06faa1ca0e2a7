#include "cmd/host/service.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "cmd/host/graphical_session.h"
#include "cmd/host/keep_awake.h"
#include "cmd/host/logfile.h"
#include "cmd/host/paths.h"
#include "cmd/host/run.h"
#include "cmd/host/signal_watcher.h"
#include "internal/base/chan.h"
#include "internal/base/notification.h"
#include "internal/base/waitable.h"
#include "internal/host/host.h"
#include "internal/host/local_ui.h"
#include "internal/peerlink/peerlink.h"

namespace kr::cmd {

int CmdService(const std::vector<std::string>& args, Io io) {
  RunOptions opts;
  std::string output;
  if (auto status = base::ExitStatus(ParseRunFlags(args, opts, &output), output, io.err)) {
    return *status;
  }
  base::Notification stop;  // outlives the watcher, which notifies it
  SignalWatcher signals;    // before any thread starts: they inherit its signal mask
  base::Logger log = OpenLog(LogPath(), /*follow_stderr=*/true);
  auto cfg = NewHostConfig(opts, log);
  if (!cfg.ok()) {
    log.Error("start failed", {{"err", cfg.status()}});
    return 1;
  }
  std::jthread preload(peerlink::Preload);  // as in run: not while the first master waits
  cfg->open_desktop = ServiceDesktopOpener(log);
  cfg->ui = host::NewZenityUI("zenity", &base::RealClock(), ServiceDisplay);
  const base::Fd awake = KeepAwake(log);  // released when the body returns

  signals.Start([&stop] { stop.Notify(); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  host::Host h(std::move(*cfg));
  base::Chan<base::Status> result(1);
  std::jthread runner([&] { result.TrySend(h.Run(ctx)); });
  log.Info("service started");
  sd_notify(0, "READY=1");

  if (base::WaitAny(base::Context::Background(), {&stop, &result}) == 1) {
    cancel();
    log.Error("host stopped", {{"err", *result.TryRecv()}});
    return 2;
  }
  sd_notify(0, "STOPPING=1");
  cancel();
  auto [limit, release] =
      base::WithTimeout(base::Context::Background(), base::RealClock(), kServiceStopLimit);
  const bool finished = base::WaitAny(limit, {&result}) == 0;
  release();
  log.Info("service stopped");
  // A host still busy after the limit is left to the end of the process: waiting for its task
  // would keep systemd waiting too, until it kills us.
  if (!finished) std::_Exit(0);
  return 0;
}

}  // namespace kr::cmd
