/*
 * Places the configuration directory under %ProgramData%, treating an empty value like an unset
 * one.
 */
#include <cstdlib>

#include "cmd/host/paths.h"
#include "internal/base/files.h"

namespace kr::cmd {

std::string ConfigDir() {
  const char* pd = std::getenv("ProgramData");
  return base::JoinPath(pd != nullptr && *pd != '\0' ? pd : "C:\\ProgramData", "KestavineRemote");
}

}  // namespace kr::cmd
