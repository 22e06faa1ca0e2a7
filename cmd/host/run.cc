/*
 * Builds the host's configuration from flags, stored files and the environment, then runs the host
 * until a signal cancels it or it ends by itself. ParseRunFlags and NewHostConfig also serve the
 * service command, so they return their errors and leave the reporting to the caller. In CmdRun
 * the order matters: the signal watcher comes before any thread, and the configuration must
 * succeed before the preload and the host begin.
 */
#include "cmd/host/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "cmd/host/paths.h"
#include "cmd/host/signal_watcher.h"
#include "internal/desktop/open.h"
#include "internal/host/file_receiver.h"
#include "internal/host/host.h"
#include "internal/identity/identity.h"
#include "internal/peerlink/peerlink.h"

namespace kr::cmd {
namespace {

// Log lines of `run` go to the command's standard error stream.
class StreamSink final : public base::LogSink {
 public:
  // Keeps a reference, so the stream must outlive every logger that shares this sink.
  explicit StreamSink(std::ostream& os) : os_(os) {}
  void Write(std::string_view line) override {
    // Host threads log concurrently; the lock keeps their lines whole, and the flush shows each
    // one at once.
    std::lock_guard lock(mu_);
    os_ << line << std::flush;
  }

 private:
  std::mutex mu_;
  std::ostream& os_;
};

// The key file is the owner's alone, and only the owner writes in the configuration directory;
// modes that someone loosened (`open` bits set) are put back to `mode`, with a word in the log.
void KeepPrivate(const std::string& path, mode_t open, mode_t mode, std::string_view what,
                 const base::Logger& log) {
  struct stat st;
  // A missing path is normal on the first run and passes silently. Otherwise the bits in `open`
  // decide: for the key file, 0644 & 077 is 044, so it is reset to 0600; for the directory, 0755 &
  // 022 is 0, so it stays.
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & open) == 0) return;
  char was[8];
  // The mask drops the file type bits, leaving permissions such as "0644"; four octal digits and
  // the terminator fit in the buffer.
  std::snprintf(was, sizeof was, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (::chmod(path.c_str(), mode) != 0) {
    log.Warn(std::string(what) + " is open to other users and could not be made private",
             {{"path", path}, {"mode", was}, {"err", base::Status::FromErrno("chmod", path, errno)}});
    return;
  }
  log.Warn(std::string(what) + " was open to other users: made private",
           {{"path", path}, {"mode", was}});
}

}  // namespace

// Each flag is bound to its field in opts, and the defaults given here, not the zeros in
// RunOptions, are what an empty list yields.
base::FlagSet::Result ParseRunFlags(const std::vector<std::string>& args, RunOptions& opts,
                                    std::string* output) {
  base::FlagSet flags("run");
  flags.String("broker", &opts.broker, kDefaultBrokerURL, "broker URL");
  flags.String("name", &opts.name, "",
               "name shown to masters (default: 'name' setting, then the hostname)");
  flags.String("engine", &opts.engine, "", "force the desktop engine: mutter or x11 (Linux)");
  flags.Bool("relay", &opts.relay, false, "only use the TURN relay (tests)");
  flags.Int("max-width", &opts.max_width, 1920, "maximum video width");
  flags.Int("max-height", &opts.max_height, 1080, "maximum video height");
  flags.Int("fps", &opts.fps, 30, "maximum frame rate");
  flags.Int("bitrate", &opts.bitrate, 6000, "video bitrate in kbit/s");
  return flags.Parse(args, output);
}

base::Result<host::Config> NewHostConfig(const RunOptions& opts, const base::Logger& log) {
  // Both modes are tightened before the key is loaded below. A failed chmod is only logged and
  // does not stop the start.
  KeepPrivate(ConfigDir(), 022, 0700, "the configuration directory", log);
  KeepPrivate(KeyPath(), 077, 0600, "the key file", log);
  auto id = identity::LoadOrCreate(KeyPath());
  if (!id.ok()) return id.status();
  auto store = host::Store::Open(StorePath());
  if (!store.ok()) return store.status();
  // Asked here because the store moves into cfg below. Having no master is only a warning: pairing
  // can happen while the host runs.
  if ((*store)->Masters().empty()) {
    log.Warn("no master paired yet: run 'kestavine-remote-host pair'");
  }
  host::Config cfg;
  cfg.broker_url = opts.broker;
  cfg.identity = std::move(*id);
  cfg.name = opts.name;
  cfg.store = std::move(*store);
  cfg.journal = std::make_shared<host::Journal>(JournalPath());
  cfg.lock_path = LockPath();
  cfg.ctl_path = CtlPath();
  cfg.engine = opts.engine;
  cfg.force_relay = opts.relay;
  cfg.max_width = opts.max_width;
  cfg.max_height = opts.max_height;
  cfg.fps = opts.fps;
  cfg.bitrate_kbps = opts.bitrate;
  cfg.log = log;
  cfg.version = kVersion;
  // These suit `run`; the service command replaces open_desktop and ui once it has the
  // configuration.
  cfg.open_desktop = desktop::Open;
  cfg.ui = host::NewZenityUI();
  cfg.files_dir = host::DefaultFilesDir();
  // Tests and demos run host and master on one machine, whose only shared network is loopback.
  const char* loopback = std::getenv("KR_ICE_LOOPBACK");
  // Only the exact value "1" turns loopback on; unset, empty or "true" leaves it off.
  cfg.include_loopback = loopback != nullptr && std::string_view(loopback) == "1";
  return cfg;
}

int CmdRun(const std::vector<std::string>& args, Io io) {
  RunOptions opts;
  std::string output;
  if (auto status = base::ExitStatus(ParseRunFlags(args, opts, &output), output, io.err)) {
    return *status;
  }
  // Comes before the preload and host threads, which inherit its signal mask.
  SignalWatcher signals;
  base::Logger log(std::make_shared<StreamSink>(io.err));
  auto cfg = NewHostConfig(opts, log);
  if (!cfg.ok()) {
    io.err << "error: " << cfg.status().text() << "\n";
    return 1;
  }
  // The WebRTC stack loads while the host goes online, not while the first master waits.
  std::jthread preload(peerlink::Preload);
  // Cancelling this context is how a signal asks Run to return.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  signals.Start(cancel);
  host::Host h(std::move(*cfg));
  base::Status err = h.Run(ctx);
  // Needed when the host ended by itself; after a signal it merely repeats the cancellation.
  cancel();
  if (!err.ok()) {
    io.err << "error: " << err.text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kr::cmd
