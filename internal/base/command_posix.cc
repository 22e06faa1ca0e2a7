#include "internal/base/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/fd.h"

extern char** environ;

namespace kr::base {

namespace {

std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (!extra.contains(key)) env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

Result<pid_t> Spawn(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env, std::array<int, 3> stdio) {
  if (argv.empty()) return Status::Error("command: no program");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, stdio[fd], fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing else of ours leaks in
  // The child starts with no signal blocked and the usual actions for those we block or ignore
  // (the stop signals go to a watcher thread, SIGPIPE is ignored): kill and logout must reach it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, ours;
  sigemptyset(&none);
  sigemptyset(&ours);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&ours, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &ours);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<std::string> envs = Environment(env);
  std::vector<char*> arg_ptrs = Pointers(args);
  std::vector<char*> env_ptrs = Pointers(envs);
  pid_t pid = -1;
  const int err =
      ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Status::FromErrno("start", argv[0], err);
  return pid;
}

Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env) {
  if (argv.empty()) return Status::Error("command: no program");
  const Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null.valid()) return Status::FromErrno("open", "/dev/null", errno);
  auto out = OpenPipe("");
  if (!out.ok()) return out.status();
  auto pid = Spawn(argv, env, {null.get(), out->write.get(), out->write.get()});
  if (!pid.ok()) return pid.status();
  // Only the child's copy left, so the reader sees the end once it and its heirs have exited.
  out->write.Close();
  std::unique_ptr<Child> child(new Child());
  child->pid_ = *pid;

  Child* c = child.get();
  child->reaper_ = std::thread([c, fd = std::move(out->read)] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        c->output_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    // Wait for the exit without reaping, so that Kill never signals a recycled pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(c->pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    int status = 0;
    {
      std::lock_guard lock(c->mu_);
      while (::waitpid(c->pid_, &status, 0) < 0 && errno == EINTR) {
      }
      c->reaped_ = true;
    }
    c->status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    c->exited_.Notify();
  });
  return child;
}

void Child::Kill() {
  std::lock_guard lock(mu_);
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

}  // namespace kr::base
