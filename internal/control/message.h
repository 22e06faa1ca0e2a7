// The records of the "control" data channel: one JSON object per text message, both ways,
// its type in "t". Every member but "t" is left out when zero, false or empty; unknown members
// are ignored on input.
//
// Plain values; thread-safe as values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/status.h"

namespace kr::control {

struct Monitor {
  std::string id;
  std::string name;
  int w = 0, h = 0;
  bool primary = false;

  bool operator==(const Monitor&) const = default;
};

struct Message {
  std::string t;
  double x = 0, y = 0;  // "mm": pointer position as fractions of the screen
  int b = 0;            // "mb": button 0 to 4
  bool d = false;       // pressed / on / yes
  int dx = 0, dy = 0;   // "wh": wheel steps
  std::string c;        // "key": key name; "monitor": monitor ID
  std::string engine;
  std::string version;
  int w = 0, h = 0;
  std::string name;
  std::string reason;
  bool sas = false;
  bool view_only = false;
  bool power = false;
  int seconds = 0;
  std::string text;
  std::string mode;
  std::vector<Monitor> monitors;
  std::string monitor;
  int kbps = 0;
  bool audio = false;
  bool clipboard = false;
  bool files = false;

  bool operator==(const Message&) const = default;
};

std::string EncodeMessage(const Message& m);
base::Result<Message> DecodeMessage(std::string_view text);

}  // namespace kr::control
