/*
 * Counts the numeric names in /proc/self/fd and subtracts them from the soft limit, which is
 * capped at INT_MAX so that the result fits an int.
 */
#include "internal/base/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

namespace kr::base {

std::optional<int> FreeDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  const rlim_t soft = std::min<rlim_t>(limit.rlim_cur, INT_MAX);  // RLIM_INFINITY too
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    // Running out while opening the directory is itself the answer: no descriptor is left.
    if (errno == EMFILE || errno == ENFILE) return 0;
    return std::nullopt;
  }
  const int own = dirfd(dir);
  rlim_t open = 0;
  while (const dirent* entry = readdir(dir)) {
    int fd = -1;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    auto [last, err] = std::from_chars(entry->d_name, end, fd);
    // The directory's own descriptor is skipped, as closedir gives it back below.
    if (err != std::errc() || last != end || fd == own) continue;  // "." and ".." too
    if (static_cast<rlim_t>(fd) < soft) ++open;
  }
  closedir(dir);
  return static_cast<int>(soft > open ? soft - open : 0);
}

}  // namespace kr::base
