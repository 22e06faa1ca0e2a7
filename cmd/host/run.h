// The `run` command: the host in the foreground, logging to standard error, until Ctrl+C or
// signal 15. Also builds the host configuration from flags and the stored files (`newHost`).
#pragma once

#include <string>
#include <vector>

#include "cmd/host/commands.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/host/config.h"

namespace kr::cmd {

// The broker the host dials unless -broker says otherwise.
inline constexpr char kDefaultBrokerURL[] = "wss://broker.kestavine-remote.example/ws";

struct RunOptions {
  std::string broker;
  std::string name;
  std::string engine;
  bool relay = false;
  int max_width = 0, max_height = 0, fps = 0, bitrate = 0;
};

// Parses the flags of `run` into opts (all defaults for an empty list). On kHelp or kError,
// `output` holds what to print to standard error.
base::FlagSet::Result ParseRunFlags(const std::vector<std::string>& args, RunOptions& opts,
                                    std::string* output);

// Loads the identity and the store and fills the configuration; logs a warning when no master
// is paired yet.
base::Result<host::Config> NewHostConfig(const RunOptions& opts, const base::Logger& log);

int CmdRun(const std::vector<std::string>& args, Io io);

}  // namespace kr::cmd
