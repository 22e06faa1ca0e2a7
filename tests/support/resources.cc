#include "tests/support/resources.h"

#include <dirent.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace kr::testing {

namespace {

// The names in one of this process's /proc directories.
std::vector<std::string> Entries(const char* path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path);
  if (dir == nullptr) return names;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(dir);
  return names;
}

// A thread of GStreamer's shared pool of streaming threads: named after its last task
// ("nicesrc0:src") or still GLib's "pool-<program>". Per-connection threads carry a colon too
// ("webrtcbin1:ice"), so a leaked one never counts as settled.
bool PoolThread(std::string_view name) {
  return name.find(':') != std::string_view::npos ||
         (name.starts_with("pool-") && !name.starts_with("pool-spawner"));
}

}  // namespace

void KeepNoIdleThreads() { g_thread_pool_set_max_unused_threads(0); }

int OpenDescriptors() {
  return static_cast<int>(Entries("/proc/self/fd").size()) - 1;  // the directory's own
}

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const std::string& task : Entries("/proc/self/task")) {
    FILE* f = std::fopen(("/proc/self/task/" + task + "/comm").c_str(), "r");
    if (f == nullptr) continue;  // it has just ended
    char name[32] = {};
    if (std::fgets(name, sizeof name, f) != nullptr) names.emplace_back(name);
    std::fclose(f);
  }
  return names;
}

// An idle streaming thread of a closed pipeline waits half a second for work before the pool
// lets it go, and a thread let go ends a moment later with nothing to tell when: the names are
// read again until none is left.
int SettledThreads() {
  gst_task_cleanup_all();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::RealClock(),
                                         std::chrono::seconds(10));
  for (;;) {
    const std::vector<std::string> names = ThreadNames();
    if (std::none_of(names.begin(), names.end(), PoolThread) || ctx.Done()) {
      cancel();
      return static_cast<int>(names.size());
    }
    (void)base::SleepFor(ctx, base::RealClock(), std::chrono::milliseconds(20));
  }
}

}  // namespace kr::testing
