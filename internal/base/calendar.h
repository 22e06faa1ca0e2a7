// The system's calendar for the time module: a point in time broken down in UTC, and in local
// time with the local offset from UTC. Each platform has its own implementation.
#pragma once

#include <ctime>

namespace kr::base {

std::tm UtcCalendar(std::time_t t);
// Local time; `offset` receives its distance from UTC in seconds (east positive).
std::tm LocalCalendar(std::time_t t, long& offset);

}  // namespace kr::base
