// Launch: a media pipeline run as its own process, "gst-launch-1.0 -q" with the pipeline
// description as its arguments. The probe command takes its screenshot this way.
//
// The description is cut into arguments at runs of white space, except inside a double-quoted
// value (LaunchQuote), which stays one argument with its white space intact; gst-launch-1.0 joins
// its arguments with single spaces and parses the result.
//
// Thread-safety: pure functions; a LaunchCommand may be run from any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/command.h"
#include "internal/base/context.h"
#include "internal/base/status.h"

namespace kr::media {

// A pipeline process, prepared but not started.
struct LaunchCommand {
  base::Context ctx;  // the process is killed when it ends
  std::vector<std::string> argv;
  // Starts the process and waits for its end; the output holds its standard output and error.
  [[nodiscard]] base::Result<base::CommandResult> Run() const {
    return base::RunCommand(ctx, argv);
  }
};

[[nodiscard]] LaunchCommand Launch(const base::Context& ctx, std::string_view pipeline);

// `value` as a double-quoted pipeline value with `"` and `\` escaped: whatever it holds, the
// parser reads it back as exactly that text and it cannot add elements or properties.
std::string LaunchQuote(std::string_view value);

}  // namespace kr::media
