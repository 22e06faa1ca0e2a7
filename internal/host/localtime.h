// Times shown to people and sent to local clients, in the PC's local time zone.
//
// Pure functions over the C library's local-time conversion; thread-safe.
#pragma once

#include <string>

#include "internal/base/time.h"

namespace kr::host {

// t in local time by a strftime format ("%Y-%m-%d %H:%M"); whole seconds only.
std::string FormatLocal(base::Time t, const char* format);

// RFC 3339 in local time with the zone offset ("Z" when it is zero) and fractional seconds only
// as far as needed: 2025-03-01T11:30:30.5+01:00.
std::string FormatRFC3339Local(base::Time t);

}  // namespace kr::host
