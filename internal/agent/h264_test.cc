/*
 * Checks where SplitNalUnits cuts a byte stream and when ParamSets::Fix adds parameter sets.
 * Streams are joined from short units that carry a real type in their first byte but are never
 * decoded. Where data pointers are compared, the result must be a view of the input and not an
 * equal copy. Calls on one ParamSets build on each other, as a call may replace the sets that
 * later ones insert.
 */
#include "internal/agent/h264.h"

#include <gtest/gtest.h>

#include <vector>

namespace kr::agent {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kStart4 = {0, 0, 0, 1};
const Bytes kStart3 = {0, 0, 1};
// The low five bits of the first byte give the type: 0x67 is 7, 0x68 is 8, 0x65 is 5 and 0x41 is
// 1.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D, 0x40};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice = {0x41, 0x9A, 0x02, 0x10};

std::vector<Bytes> Split(const Bytes& stream) {
  std::vector<Bytes> out;
  for (auto nal : SplitNalUnits(stream)) out.emplace_back(nal.begin(), nal.end());
  return out;
}

// When 41 00 00 is followed by 00 00 01, the match is at the last two zeros; the one before them
// is taken for part of a four-byte start code, so the unit keeps 41 00.
TEST(SplitNalUnits, StartCodesAndEdges) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> units;
  } cases[] = {
      {"four-byte start codes drop one zero",
       Cat({kStart4, kSps, kStart4, kPps, kStart4, kIdr}),
       {kSps, kPps, kIdr}},
      {"three-byte start codes", Cat({kStart3, kSlice, kStart3, kIdr}), {kSlice, kIdr}},
      {"back-to-back start codes give an empty unit", {0, 0, 1, 0, 0, 1, 0x41}, {{}, {0x41}}},
      {"bytes before the first start code are dropped",
       Cat({{0x12, 0x34}, kStart3, kSlice}),
       {kSlice}},
      {"no start code, no unit", {0x65, 0x00, 0x00, 0x02}, {}},
      {"a start code at the very end opens nothing", Cat({kStart3, kSlice, kStart3}), {kSlice}},
      {"only one trailing zero is removed",
       Cat({kStart3, {0x41, 0x00, 0x00}, kStart3, {0x09}}),
       {{0x41, 0x00}, {0x09}}},
      {"a partial pattern at the end is data",
       Cat({kStart3, {0x41, 0x00, 0x00}}),
       {{0x41, 0x00, 0x00}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Split(c.stream), c.units);
  }
}

TEST(SplitNalUnits, UnitsAreViewsIntoTheInput) {
  const Bytes stream = Cat({kStart4, kSps, kStart3, kIdr});
  auto units = SplitNalUnits(stream);
  ASSERT_EQ(units.size(), 2u);
  // The first unit starts after 4 bytes, the second at 4 + 7 + 3 = 14.
  EXPECT_EQ(units[0].data(), stream.data() + 4);
  EXPECT_EQ(units[1].data(), stream.data() + 4 + kSps.size() + 3);
}

// Copies the result, since the next Fix may overwrite the buffer that it points into.
Bytes Fixed(ParamSets& ps, const Bytes& au) {
  auto out = ps.Fix(au);
  return Bytes(out.begin(), out.end());
}

TEST(ParamSets, PutsTheLastParameterSetsBeforeABareIdr) {
  ParamSets ps;
  const Bytes full = Cat({kStart4, kSps, kStart4, kPps, kStart4, kIdr});
  auto out = ps.Fix(full);
  EXPECT_EQ(out.data(), full.data()) << "an IDR with its SPS passes without a copy";
  EXPECT_EQ(Fixed(ps, Cat({kStart3, kSlice})), Cat({kStart3, kSlice}));
  EXPECT_EQ(Fixed(ps, Cat({kStart4, kIdr})), Cat({kStart4, kSps, kStart4, kPps, kStart4, kIdr}));
  // Newer parameter sets replace the remembered ones.
  const Bytes sps2 = {0x67, 0x42, 0xC0, 0x28, 0x01};
  const Bytes pps2 = {0x68, 0xCE, 0x01};
  EXPECT_EQ(Fixed(ps, Cat({kStart4, sps2, kStart4, pps2, kStart4, kIdr})),
            Cat({kStart4, sps2, kStart4, pps2, kStart4, kIdr}));
  // The inserted sets get four-byte start codes, while the IDR keeps its own three-byte one.
  EXPECT_EQ(Fixed(ps, Cat({kStart3, kIdr})), Cat({kStart4, sps2, kStart4, pps2, kStart3, kIdr}));
}

TEST(ParamSets, APpsAloneDoesNotPreventTheInsertion) {
  ParamSets ps;
  (void)ps.Fix(Cat({kStart4, kSps, kStart4, kPps, kStart4, kIdr}));
  const Bytes pps2 = {0x68, 0xAA};
  // The new PPS appears twice: once inserted after the old SPS, once in the access unit, which is
  // appended whole.
  EXPECT_EQ(Fixed(ps, Cat({kStart4, pps2, kStart4, kIdr})),
            Cat({kStart4, kSps, kStart4, pps2, kStart4, pps2, kStart4, kIdr}));
}

// Without a start code kIdr splits into no units, so Fix sees no IDR picture even though sets are
// remembered.
TEST(ParamSets, PassesUnchangedWhatItCannotOrNeedNotFix) {
  struct Case {
    const char* name;
    std::vector<Bytes> before;  // access units given first
    Bytes au;
  } cases[] = {
      {"IDR before any SPS", {}, Cat({kStart4, kIdr})},
      {"IDR with an SPS but never a PPS", {Cat({kStart4, kSps})}, Cat({kStart4, kIdr})},
      {"non-IDR slice",
       {Cat({kStart4, kSps, kStart4, kPps, kStart4, kIdr})},
       Cat({kStart3, kSlice})},
      {"no start code", {Cat({kStart4, kSps, kStart4, kPps, kStart4, kIdr})}, kIdr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so sets from an earlier case cannot be inserted.
    ParamSets ps;
    for (const auto& b : c.before) (void)ps.Fix(b);
    auto out = ps.Fix(c.au);
    EXPECT_EQ(out.data(), c.au.data());
    EXPECT_EQ(out.size(), c.au.size());
  }
}

}  // namespace
}  // namespace kr::agent
