// For the Windows tests that run under Wine: a path that CMake gave in its Linux form, as a
// Windows program names it (Wine shows the Linux root as drive Z:). Other paths are left alone.
#pragma once

#include <algorithm>
#include <string>

namespace kr::base::testing {

inline std::string WinePath(std::string path) {
  if (!path.starts_with('/')) return path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return "Z:" + path;
}

}  // namespace kr::base::testing
