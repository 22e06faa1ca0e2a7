// A file of this process's own for targets whose parser reads a path: each input is written to it
// before the parser runs. The directory goes when the process ends normally.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kr::fuzz {

inline const std::string& ScratchDir() {
  struct Directory {
    std::string path = (std::filesystem::temp_directory_path() / "kr-fuzz-XXXXXX").string();
    Directory() {
      if (!::mkdtemp(path.data())) std::abort();
    }
    ~Directory() { std::filesystem::remove_all(path); }
  };
  static const Directory dir;
  return dir.path;
}

// Writes the bytes to `name` in the scratch directory and returns its path.
inline std::string ScratchFile(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = ScratchDir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out.flush()) std::abort();
  return path;
}

}  // namespace kr::fuzz
