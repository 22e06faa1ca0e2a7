// How `install` puts the executable in place while an older copy of it may still be running.
//
// CopyFile writes the target beside itself as "<target>.new" and renames it over the target, so
// a reader never sees half a program. ReplaceBinary tries that kReplaceTries times, kReplaceDelay
// apart; when every try failed it moves the target out of the way as "<target>.old" and tries
// once more. The next ReplaceBinary removes that ".old" first.
//
// Thread-safety: plain functions; concurrent calls on the same target race like any two copies.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/status.h"

namespace kr::cmd {

inline constexpr int kReplaceTries = 20;
inline constexpr auto kReplaceDelay = std::chrono::milliseconds(500);

// True when both paths exist and name the same file (same device and inode, whatever the text).
bool SamePath(const std::string& a, const std::string& b);

// Creates the target's directory (0755), copies source to "<target>.new" (created 0755, an
// executable) and renames it onto target.
base::Status CopyFile(const std::string& source, const std::string& target);

// CopyFile with the retries and the ".old" rename above; the clock times the pauses.
base::Status ReplaceBinary(const std::string& source, const std::string& target,
                           base::Clock& clock = base::RealClock());

}  // namespace kr::cmd
