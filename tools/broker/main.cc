// kestavine-remote-broker: the signalling server for hosts and masters. Serves until SIGINT or
// SIGTERM.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>

#include "internal/base/log.h"
#include "tools/broker/cli.h"
#include "tools/broker/server.h"

int main(int argc, char** argv) {
  kr::broker::CommandLine cl =
      kr::broker::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (cl.action == kr::broker::CommandLine::Action::kExit) {
    std::fputs(cl.output.c_str(), stderr);
    return cl.exit_code;
  }

  // Each connection is a descriptor: allow as many as the hard limit does.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  // Blocked before any thread starts, so only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  cl.config.log = kr::base::Logger::Stderr();
  const kr::base::Logger log = cl.config.log;
  auto server = kr::broker::Server::Start(std::move(cl.config));
  if (!server.ok()) {
    log.Error("start failed", {{"err", server.status()}});
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  log.Info("stopping", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
  server->reset();
  return 0;
}
