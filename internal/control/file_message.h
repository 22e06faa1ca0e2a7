// The records of the "files" data channel: one JSON object per text message, both ways, its type
// in "t". The master sends "start", "end" and "cancel"; the host answers "ready", "done" and
// "error". Binary messages between them carry the file's bytes and have no record.
//
// Plain values; thread-safe as values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace kr::control {

struct FileMsg {
  std::string t;
  std::string id;      // SHA-256 of the whole content, 64 lower-case hexadecimal digits
  std::string name;    // "start": proposed name; "done": the name the file was saved under
  int64_t size = 0;    // "start": total size in bytes
  int64_t offset = 0;  // "ready": bytes the host already holds
  std::string reason;  // "error": why

  bool operator==(const FileMsg&) const = default;
};

// Compact JSON with the members in the order above; all but "t" and "id" left out when empty or 0.
std::string EncodeFileMsg(const FileMsg& m);
// Member names match in any letter case; unknown members are ignored.
base::Result<FileMsg> DecodeFileMsg(std::string_view text);

}  // namespace kr::control
