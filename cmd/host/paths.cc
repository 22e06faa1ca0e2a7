/*
 * Joins fixed file names to ConfigDir(), which is looked up on each call, so a changed environment
 * moves all five files together.
 */
#include "cmd/host/paths.h"

#include "internal/base/files.h"

namespace kr::cmd {

std::string KeyPath() { return base::JoinPath(ConfigDir(), "host.key"); }
std::string StorePath() { return base::JoinPath(ConfigDir(), "host.json"); }
std::string JournalPath() { return base::JoinPath(ConfigDir(), "sessions.log"); }
std::string LogPath() { return base::JoinPath(ConfigDir(), "host.log"); }
std::string LockPath() { return base::JoinPath(ConfigDir(), "host.lock"); }

}  // namespace kr::cmd
