// Xvfb: a virtual X server of the test's own, on a free display number, with RandR. The server
// is killed when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/base/status.h"

namespace kr::testing {

class Xvfb {
 public:
  // Starts a server with one screen of width × height at 24 bits and waits until it accepts
  // clients.
  [[nodiscard]] static base::Result<std::unique_ptr<Xvfb>> Start(int width = 1280,
                                                                 int height = 720);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The DISPLAY value, ":<n>".
  const std::string& Display() const { return display_; }

 private:
  Xvfb() = default;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace kr::testing
