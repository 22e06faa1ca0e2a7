// How many more file descriptors this process may open. Not every library survives running out
// (GLib aborts the process when it cannot make the wakeup descriptor of a main context), so work
// that needs descriptors begins only with a reserve in hand.
//
// Thread-safe: reads the process's limit and its descriptor table.
#pragma once

#include <optional>

namespace kr::base {

// The soft limit on open descriptors less those open below it; none when the descriptor table
// cannot be read (no /proc).
std::optional<int> FreeDescriptors();

}  // namespace kr::base
