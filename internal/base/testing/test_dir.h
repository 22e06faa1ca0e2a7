// A folder of the running test's own under the system's temporary folder, for tests that work on
// real files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace kr::base::testing {

// "kr-<prefix>-<process>-<test>" in the temporary folder, removed if a run before left it: no two
// tests, and no two runs at once, share one. The test creates in it what it needs and removes it.
inline std::filesystem::path FreshTestDir(std::string_view prefix) {
#ifdef _WIN32
  const int process = ::_getpid();
#else
  const int process = ::getpid();
#endif
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("kr-" + std::string(prefix) + "-" + std::to_string(process) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  return dir;
}

}  // namespace kr::base::testing
