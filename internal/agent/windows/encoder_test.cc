// The H.264 encoder on pictures of the GDI screen under Wine, on the test's X server whose root
// window CMake paints #3366cc (internal/agent/CMakeLists.txt). Decoding them back is
// decode_x_test.sh's part; here the stream's structure is checked. Wine 8 has no H.264 transform,
// so Encoder::Create gives libx264 here; the system's encoder is checked as far as it exists.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "internal/agent/encoder.h"
#include "internal/agent/h264.h"
#include "internal/agent/testing/rtp_check.h"
#include "internal/agent/windows/windows.h"

namespace kr::agent {
namespace {

// A part of the screen away from the corner where the test leaves the pointer.
constexpr Monitor kPart{.id = "0", .x = 600, .y = 460, .w = 400, .h = 300};

TEST(EncoderOnGdi, EachGrabGivesAnAccessUnitWithIdrAtFirstAndWhenAsked) {
  ASSERT_TRUE(SetCursorPos(0, 0));
  auto grabber = windows::NewScreen()->NewGrabber(kPart);
  ASSERT_TRUE(grabber.ok()) << grabber.status().text();
  Grabber& g = **grabber;
  // Scaled down, to a height that is no multiple of 16: the encoder crops its last macroblocks.
  auto enc = Encoder::Create(200, 150, 30, 1000);
  ASSERT_TRUE(enc.ok()) << enc.status().text();
  for (int n = 0; n < 8; n++) {
    SCOPED_TRACE(n);
    if (n == 5) {
      ASSERT_TRUE((*enc)->ForceKeyframe().ok());
    }
    ASSERT_TRUE(g.Grab().ok());
    auto au = (*enc)->Encode(g.Pixels(), g.width(), g.height(), g.width() * 4);
    ASSERT_TRUE(au.ok()) << au.status().text();
    ASSERT_FALSE(au->empty()) << "no output for a picture";
    const bool key = n == 0 || n == 5;
    EXPECT_EQ(testing::HasNal(*au, kNalIdr), key);
    EXPECT_EQ(testing::HasNal(*au, kNalSlice), !key);
    EXPECT_EQ(testing::HasNal(*au, kNalSps) && testing::HasNal(*au, kNalPps), key)
        << "headers with each IDR";
    for (auto nal : SplitNalUnits(*au)) {
      if (NalTypeOf(nal) != kNalSps) continue;
      // Constrained Baseline: profile_idc 66 with constraint_set0 and constraint_set1.
      EXPECT_EQ(nal[1], 66);
      EXPECT_EQ(nal[2] & 0xC0, 0xC0);
    }
  }
}

// An unchanged screen goes again from the last conversion, and key pictures keep coming every
// ten seconds of pictures.
TEST(EncoderOnGdi, KeyPicturesComeEveryTenSecondsOfPicturesAlsoWhenEncodedAgain) {
  ASSERT_TRUE(SetCursorPos(0, 0));
  auto grabber = windows::NewScreen()->NewGrabber(kPart);
  ASSERT_TRUE(grabber.ok()) << grabber.status().text();
  Grabber& g = **grabber;
  constexpr int kFps = 2;  // keyint of 20 pictures keeps the test short
  auto enc = Encoder::Create(64, 48, kFps, 500);
  ASSERT_TRUE(enc.ok()) << enc.status().text();
  ASSERT_TRUE(g.Grab().ok());
  std::vector<int> idr;
  for (int n = 0; n < 45; n++) {
    auto au = n == 0 ? (*enc)->Encode(g.Pixels(), g.width(), g.height(), g.width() * 4)
                     : (*enc)->EncodeAgain();
    ASSERT_TRUE(au.ok()) << au.status().text();
    ASSERT_FALSE(au->empty()) << "no output for picture " << n;
    if (testing::HasNal(*au, kNalIdr)) idr.push_back(n);
  }
  EXPECT_EQ(idr, (std::vector<int>{0, 20, 40}));
}

// Where the system has an H.264 transform it must keep the same contract; where it has none (Wine)
// asking for it fails with the transform's HRESULT, and Create falls back to libx264 (the tests
// above).
TEST(SystemEncoder, KeepsTheContractWhereThereIsOneAndIsNamedWhereThereIsNone) {
  ASSERT_TRUE(windows::StartMediaFoundation().ok());
  auto enc = windows::NewMediaFoundationEncoder(64, 48, 10, 500);
  if (!enc.ok()) {
    EXPECT_TRUE(enc.status().text().starts_with("CoCreateInstance(H264 encoder): HRESULT 0x"))
        << enc.status().text();
    EXPECT_EQ(enc.status().text().size(), 50u);  // eight hexadecimal digits
    return;
  }
  std::vector<uint8_t> blue(64 * 48 * 4, 0);
  for (size_t i = 0; i < blue.size(); i += 4) blue[i] = 200;
  bool idr = false;
  for (int n = 0; n < 10 && !idr; n++) {
    auto au = (*enc)->Encode(blue.data(), 64, 48, 64 * 4);
    ASSERT_TRUE(au.ok()) << au.status().text();
    idr = testing::HasIdr(*au);
  }
  EXPECT_TRUE(idr) << "no key picture within 10 pictures";
}

}  // namespace
}  // namespace kr::agent
