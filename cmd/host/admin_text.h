// Text forms of the administrative commands' output: quoted names, columns padded by
// characters, and the rights line. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/host/store.h"

namespace kr::cmd {

// The number of Unicode code points of UTF-8 text; each byte that is not valid UTF-8 counts one.
size_t CodePoints(std::string_view s);

// s in double quotes, with backslash escapes for quotes, backslashes and what cannot be printed
// (\n, \t, \x01, \u0085, and \xff for a byte that is not UTF-8).
std::string Quote(std::string_view s);

// s followed by spaces up to `width` code points; longer text unchanged.
std::string PadRight(std::string_view s, size_t width);

// "control=on clipboard=on files=off power=on unattended=off".
std::string FormatRights(const host::Rights& r);

}  // namespace kr::cmd
