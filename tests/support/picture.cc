/*
 * Checks a PNG's colour by having a GStreamer pipeline unpack it into a raw RGB file beside it,
 * then sampling three pixels from those bytes.
 */
#include "tests/support/picture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "internal/base/context.h"
#include "internal/media/launch.h"

namespace kr::testing {

void ExpectColour(const std::filesystem::path& png, int w, int h, std::array<uint8_t, 3> rgb,
                  int tolerance) {
  const std::filesystem::path raw = png.string() + ".rgb";
  auto decode = media::Launch(base::Context::Background(),
                              "filesrc location=" + media::LaunchQuote(png.string()) +
                                  " ! pngdec ! videoconvert ! video/x-raw,format=RGB ! filesink "
                                  "location=" +
                                  media::LaunchQuote(raw.string()))
                    .Run();
  ASSERT_TRUE(decode.ok()) << decode.status().text();
  ASSERT_EQ(decode->exit_status, 0) << decode->output;
  std::ifstream in(raw, std::ios::binary);
  const std::string pixels{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove(raw);
  // GStreamer pads RGB rows to 4 bytes, so the sizes agree only when w is a multiple of 4.
  ASSERT_EQ(pixels.size(), static_cast<size_t>(w) * h * 3);
  // The middle offset is rounded down to a whole pixel: 4 × 1 pixels make 12 bytes, sampled at 0,
  // 6 and 9.
  for (size_t at : {size_t{0}, pixels.size() / 2 / 3 * 3, pixels.size() - 3}) {
    for (size_t i = 0; i < 3; i++)
      EXPECT_NEAR(static_cast<uint8_t>(pixels[at + i]), rgb[i], tolerance) << "pixel at " << at;
  }
}

}  // namespace kr::testing
