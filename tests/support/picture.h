// Checks on the pictures that tests get back as PNG files (a probe's capture, a master's newest
// decoded picture).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

namespace kr::testing {

// GStreamer decodes the PNG, which must be w × h pixels of one colour, as a root window painted
// with `rgb` is once captured, encoded and decoded: its first, middle and last pixels are each
// within `tolerance` of it in every component.
void ExpectColour(const std::filesystem::path& png, int w, int h, std::array<uint8_t, 3> rgb,
                  int tolerance = 2);

}  // namespace kr::testing
