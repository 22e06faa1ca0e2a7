// Key tables: the names of physical keys as masters send them (the "code" names of web keyboard
// events, matched exactly) mapped to engine key codes, which are Linux input event codes; and
// key codes above 83 mapped to PC scan codes of set 1 (codes 1 to 83 are their own scan codes
// and are not in that table).
//
// Thread-safety: pure functions over constant tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kr::desktop {

// The key code of a key name; none for an unknown name (names are case-sensitive).
std::optional<uint32_t> KeyCode(std::string_view name);

struct Scan {
  uint16_t code = 0;
  bool ext = false;  // the scan code needs the E0 extended prefix
  bool operator==(const Scan&) const = default;
};

// The scan code of a key code above 83; none when the table has no entry.
std::optional<Scan> Scancode(uint32_t code);

}  // namespace kr::desktop
