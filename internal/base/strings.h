// Text comparisons for protocol names that match without regard to letter case: JSON member
// names, SDP codec names. Pure functions, thread-safe.
#pragma once

#include <string_view>

namespace kr::base {

// True when a and b are the same once their letters are folded to one case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kr::base
