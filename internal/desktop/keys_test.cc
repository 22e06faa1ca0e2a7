/*
 * Spot-checks the two key tables: names to key codes, and key codes to scan codes with their
 * extended flag. Each table is tested with known entries and with inputs that must yield nothing,
 * chosen close to valid ones.
 */
#include "internal/desktop/keys.h"

#include <gtest/gtest.h>

namespace kr::desktop {
namespace {

TEST(KeyCode, NamesMapToLinuxInputCodes) {
  struct Case {
    const char* name;
    uint32_t code;
  } cases[] = {
      {"Escape", 1},         {"KeyA", 30},         {"Digit0", 11},          {"NumpadDecimal", 83},
      {"IntlBackslash", 86}, {"NumpadEnter", 96},  {"ArrowLeft", 105},      {"Pause", 119},
      {"MetaRight", 126},    {"ContextMenu", 127}, {"MediaTrackNext", 163}, {"MediaStop", 166},
      {"F13", 183},          {"F24", 194}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(KeyCode(c.name), c.code);
  }
}

TEST(KeyCode, UnknownAndMiscasedNamesHaveNoCode) {
  // Near misses: wrong case, a trailing space, the bare prefix "Numpad", and F25, one past the
  // last function key tested above. Lookup must neither trim, fold case nor match part of a name.
  for (const char* name : {"", "keya", "KEYA", "Keya", "escape", "F25", "Fn", "KeyA ", "Numpad"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(KeyCode(name), std::nullopt);
  }
}

TEST(Scancode, TableOfCodesAbove83) {
  struct Case {
    uint32_t code;
    // The flag matters as much as the number: code 96, NumpadEnter, has scan code 0x1C like the
    // main Enter key, and only the extended prefix tells them apart.
    Scan scan;
  } cases[] = {{89, {0x73, false}}, {96, {0x1C, true}},   {99, {0x37, true}},   {105, {0x4B, true}},
               {111, {0x53, true}}, {117, {0x59, false}}, {119, {0x45, false}}, {125, {0x5B, true}},
               {163, {0x19, true}}, {183, {0x64, false}}, {194, {0x76, false}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_EQ(Scancode(c.code), c.scan);
  }
}

TEST(Scancode, CodesOutsideTheTableHaveNoEntry) {
  // 1..83 are their own scan codes, 86..88 are sent directly, the others are not keys.
  for (uint32_t code : {0u, 1u, 30u, 83u, 84u, 86u, 87u, 88u, 101u, 112u, 195u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Scancode(code), std::nullopt);
  }
}

}  // namespace
}  // namespace kr::desktop
