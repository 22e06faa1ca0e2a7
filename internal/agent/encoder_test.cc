/*
 * Feeds synthetic moving pictures to the encoder that Encoder::Create returns and checks the H.264
 * that comes out. The access units are searched for NAL types and, where the picture matters,
 * passed to a decoder in encoding order, because a non-IDR picture can be decoded only after the
 * one it refers to. Decoded luma is compared with what BgraToNv12 makes of the same source, so the
 * error measured is that of the encoding and not of the colour conversion.
 */
#include "internal/agent/encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "internal/agent/h264.h"
#include "internal/agent/nv12.h"
#include "internal/agent/testing/video_check.h"

namespace kr::agent {
namespace {

using Bytes = std::vector<uint8_t>;

// A picture with smooth shapes that move with n: something an encoder can code well and a
// comparison can check.
Bytes Picture(int w, int h, int n) {
  Bytes p(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* px = &p[(static_cast<size_t>(y) * w + x) * 4];
      // One bright bar 16 pixels wide in every 64, moving 4 pixels left per picture: for n = 0 it
      // covers x 0 to 15, for n = 1 x 0 to 11 and 60 to 75.
      const bool bar = ((x + 4 * n) / 16) % 4 == 0;
      px[0] = static_cast<uint8_t>(bar ? 240 : x * 255 / w);
      px[1] = static_cast<uint8_t>(bar ? 240 : y * 255 / h);
      px[2] = static_cast<uint8_t>(bar ? 40 : 128);
      px[3] = 255;
    }
  }
  return p;
}

TEST(Encoder, RefusesSizesItCannotTake) {
  // An odd width, a zero height and a negative width, each refused with the size spelled out in
  // the status.
  struct Case {
    int w, h;
    const char* text;
  } cases[] = {{1281, 720, "bad video size 1281x720"},
               {1280, 0, "bad video size 1280x0"},
               {-2, 4, "bad video size -2x4"}};
  for (const auto& c : cases) {
    auto e = Encoder::Create(c.w, c.h, 30, 1000);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.status().text(), c.text);
  }
}

TEST(Encoder, EveryPictureGivesADecodableAccessUnitAndIdrWhenAsked) {
  constexpr int kW = 320, kH = 240, kFps = 30;
  auto enc = Encoder::Create(kW, kH, kFps, 1500);
  ASSERT_TRUE(enc.ok()) << enc.status().text();
  testing::Decoder dec;
  for (int n = 0; n < 12; n++) {
    SCOPED_TRACE(n);
    // At 30 fps the periodic IDR is 300 pictures away, so one at picture 7 can come only from the
    // request. Picture 8 must be a plain slice again, since a request covers one picture.
    if (n == 7) {
      ASSERT_TRUE((*enc)->ForceKeyframe().ok());
    }
    const Bytes pic = Picture(kW, kH, n);
    auto au = (*enc)->Encode(pic.data(), kW, kH, kW * 4);
    ASSERT_TRUE(au.ok()) << au.status().text();
    // EncodeNv12 returns an empty span, not an error, when x264 gives no bytes for a picture, so
    // ok() alone would not notice a delay.
    ASSERT_FALSE(au->empty()) << "no output for a picture";
    const bool key = n == 0 || n == 7;
    EXPECT_EQ(testing::HasNal(*au, kNalIdr), key);
    EXPECT_EQ(testing::HasNal(*au, kNalSlice), !key);
    EXPECT_EQ(testing::HasNal(*au, kNalSps) && testing::HasNal(*au, kNalPps), key)
        << "headers with each IDR";
    if (n == 0) {
      // Constrained Baseline: profile_idc 66 with constraint_set0 and constraint_set1.
      for (auto nal : SplitNalUnits(*au)) {
        if (NalTypeOf(nal) != kNalSps) continue;
        // Byte 0 is the NAL header, so the profile is byte 1 and the constraint flags are the top
        // bits of byte 2.
        EXPECT_EQ(nal[1], 66);
        EXPECT_EQ(nal[2] & 0xC0, 0xC0);
      }
    }
    auto pics = dec.Decode(*au);
    ASSERT_TRUE(pics.ok()) << pics.status().text();
    ASSERT_EQ(pics->size(), 1u) << "the picture comes out of its own access unit";
    const auto& got = (*pics)[0];
    ASSERT_EQ(got.width, kW);
    ASSERT_EQ(got.height, kH);
    // The decoded luma is close to what the conversion made of the picture.
    Bytes nv12(Nv12Size(kW, kH));
    BgraToNv12(nv12, kW, kH, pic.data(), kW, kH, kW * 4);
    long total = 0;
    // The luma plane comes first in NV12, so k indexes the same pixel in both; the limit is a mean
    // error of 3 levels out of 255.
    for (int k = 0; k < kW * kH; k++) total += std::abs(int{got.luma[k]} - int{nv12[k]});
    EXPECT_LT(static_cast<double>(total) / (kW * kH), 3.0);
  }
}

// An unchanged screen is encoded again from the picture converted last time, as a picture that
// refers to the last one, or as an IDR picture when asked.
TEST(Encoder, TheLastPictureGoesAgainWithoutNewPixels) {
  constexpr int kW = 320, kH = 240;
  auto enc = Encoder::Create(kW, kH, 30, 1500);
  ASSERT_TRUE(enc.ok()) << enc.status().text();
  auto none = (*enc)->EncodeAgain();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().text(), "agent: no picture to encode again");

  testing::Decoder dec;
  const Bytes pic = Picture(kW, kH, 3);
  auto first = (*enc)->Encode(pic.data(), kW, kH, kW * 4);
  ASSERT_TRUE(first.ok()) << first.status().text();
  // The decoder needs this IDR picture first: the next access unit refers to it.
  ASSERT_TRUE(dec.Decode(*first).ok());
  Bytes nv12(Nv12Size(kW, kH));
  BgraToNv12(nv12, kW, kH, pic.data(), kW, kH, kW * 4);
  for (const bool key : {false, true}) {
    SCOPED_TRACE(key);
    if (key) {
      ASSERT_TRUE((*enc)->ForceKeyframe().ok());
    }
    auto au = (*enc)->EncodeAgain();
    ASSERT_TRUE(au.ok()) << au.status().text();
    EXPECT_EQ(testing::HasNal(*au, kNalIdr), key);
    auto pics = dec.Decode(*au);
    ASSERT_TRUE(pics.ok()) << pics.status().text();
    ASSERT_EQ(pics->size(), 1u);
    long total = 0;
    for (int k = 0; k < kW * kH; k++) total += std::abs(int{(*pics)[0].luma[k]} - int{nv12[k]});
    EXPECT_LT(static_cast<double>(total) / (kW * kH), 3.0);
  }
}

TEST(Encoder, ScalesThePictureToTheEncodedSize) {
  auto enc = Encoder::Create(160, 120, 10, 500);
  ASSERT_TRUE(enc.ok()) << enc.status().text();
  const Bytes pic = Picture(640, 480, 0);
  auto au = (*enc)->Encode(pic.data(), 640, 480, 640 * 4);
  ASSERT_TRUE(au.ok()) << au.status().text();
  testing::Decoder dec;
  auto pics = dec.Decode(*au);
  ASSERT_TRUE(pics.ok()) << pics.status().text();
  ASSERT_EQ(pics->size(), 1u);
  EXPECT_EQ((*pics)[0].width, 160);
  EXPECT_EQ((*pics)[0].height, 120);
}

TEST(Encoder, KeyPicturesComeEveryTenSecondsOfPictures) {
  constexpr int kFps = 2;  // keyint of 20 pictures keeps the test short
  auto enc = Encoder::Create(64, 64, kFps, 500);
  ASSERT_TRUE(enc.ok()) << enc.status().text();
  std::vector<int> idr;
  for (int n = 0; n < 45; n++) {
    const Bytes pic = Picture(64, 64, n);
    auto au = (*enc)->Encode(pic.data(), 64, 64, 64 * 4);
    ASSERT_TRUE(au.ok()) << au.status().text();
    if (testing::HasNal(*au, kNalIdr)) idr.push_back(n);
  }
  // 45 pictures reach the IDRs due at 20 and 40, but not the one at 60.
  EXPECT_EQ(idr, (std::vector<int>{0, 20, 40}));
}

}  // namespace
}  // namespace kr::agent
