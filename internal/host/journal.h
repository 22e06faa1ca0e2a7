// Journal: "sessions.log", one compact JSON line per finished session, oldest first.
//
// Add appends one line in a single write; past 1 MiB the file first loses its older half (cut at
// a line boundary). ReadJournal returns the newest entries and skips lines that do not parse, so
// a damaged line costs that line only.
//
// Thread-safety: Add calls on one Journal are serialised by its lock. ReadJournal takes no lock
// and may run in another process at any time; it sees the file before or after an append.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/base/time.h"

namespace kr::host {

struct JournalEntry {
  std::string master;  // device ID, 9 digits
  std::string name;    // the master's name at that time
  base::Time start;
  std::optional<base::Time> end;
  std::string route;   // "host 192.168.1.20:53012 ↔ srflx 203.0.113.7:61544"; may be empty
  std::string reason;  // why the session ended

  bool operator==(const JournalEntry&) const = default;
};

// The file is trimmed once it grows past this.
inline constexpr int64_t kJournalLimit = 1 << 20;

class Journal {
 public:
  // An empty path keeps no journal: Add does nothing and succeeds.
  explicit Journal(std::string path) : path_(std::move(path)) {}
  base::Status Add(const JournalEntry& entry);
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  std::mutex mu_;
};

struct JournalRead {
  std::vector<JournalEntry> entries;  // the last n, oldest first
  base::Status status;                // a reading error; entries read before it are kept
};

// The last n entries of the journal at path; a missing file is an empty journal. A line longer
// than 65536 bytes ends the reading with an error. A negative n counts as 0.
JournalRead ReadJournal(const std::string& path, int n);

std::string EncodeJournalEntry(const JournalEntry& e);

}  // namespace kr::host
