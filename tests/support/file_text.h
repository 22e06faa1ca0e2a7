// WaitForFileText: waits until a file that another process appends to (a service's log) holds
// a fragment, woken by inotify on the file's directory. The minute is a guard against a hung
// test; tests never rely on it.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/fd.h"

namespace kr::testing {

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool WaitForFileText(const std::filesystem::path& file, const std::string& fragment) {
  base::Fd in(::inotify_init1(IN_CLOEXEC));
  ::inotify_add_watch(in.get(), file.parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (ReadText(file).find(fragment) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{in.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[4096];
    (void)::read(in.get(), buf, sizeof buf);
  }
  return true;
}

}  // namespace kr::testing
