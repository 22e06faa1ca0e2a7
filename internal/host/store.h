// Store: the host's small persistent database in "host.json" — the PC's name, the idle
// time-out, the pairing secret and the paired masters with their keys and rights.
//
// Every change is written through at once: the whole file is replaced through "host.json.tmp"
// and a rename, so the file always holds one complete content. The file is read only when the
// store is opened; a store does not see changes other processes make meanwhile.
//
// Thread-safety: any thread may call any method. One lock serialises reads, changes and file
// writes. Readers hand out copies, so a copy never changes under its holder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/status.h"
#include "internal/base/time.h"

namespace kr::host {

// What a master may do. A master without stored rights has all five.
struct Rights {
  bool control = true;     // pointer and keyboard input
  bool clipboard = true;   // clipboard exchange
  bool files = true;       // sending files to the PC
  bool power = true;       // lock and restart
  bool unattended = true;  // sessions without a person's consent at the PC

  bool operator==(const Rights&) const = default;
};

Rights DefaultRights();
// The rights record as stored and as the control socket carries it; members missing on input
// are off.
base::OrderedJson EncodeRights(const Rights& r);
base::Status DecodeRights(const base::Json& v, Rights& out);

struct Master {
  std::string id;    // 9-digit device ID, equal to its key in "masters"
  std::string key;   // Ed25519 public key text, 43 characters
  std::string name;  // cleaned name from pairing
  base::Time added;
  std::optional<base::Time> last;  // last session start
  std::optional<Rights> rights;    // absent: DefaultRights

  Rights EffectiveRights() const { return rights.value_or(DefaultRights()); }
  bool operator==(const Master&) const = default;
};

// Found-or-not together with the error of saving.
struct FoundResult {
  bool found = false;
  base::Status status;
};

class Store {
 public:
  // Opens the store on path: a missing file is an empty store; an unreadable or unparsable one
  // is an error. `clock` stamps pairing and session times.
  static base::Result<std::unique_ptr<Store>> Open(std::string path,
                                                   base::Clock& clock = base::RealClock());

  // Reads the file again; on failure the content in memory stays as it was.
  base::Status Reload();

  std::string Name();
  base::Status SetName(const std::string& name);

  std::optional<Master> FindMaster(const std::string& id);
  // Sorted by name followed by ID, byte by byte.
  std::vector<Master> Masters();
  // Adds or replaces the master: added now, no last session, default rights.
  base::Status Pair(const std::string& id, const std::string& key, const std::string& name);
  FoundResult Revoke(const std::string& id);
  FoundResult SetRights(const std::string& id, const Rights& rights);
  // Records the start of a session; an unknown ID is not an error.
  base::Status Touch(const std::string& id);

  // 60 minutes unless set; 0 means no idle time-out.
  base::Duration IdleTimeout();
  base::Status SetIdleMinutes(int minutes);

  // The 64-byte secret for pairing by password, or nothing (password pairing off). A stored
  // value that is not 128 hexadecimal digits counts as nothing.
  std::optional<std::string> PairingSecret();
  // Empty bytes turn password pairing off.
  base::Status SetPairingSecret(const std::string& secret);

  const std::string& path() const { return path_; }

 private:
  struct Content {
    std::string name;
    std::optional<int> idle_minutes;
    std::map<std::string, Master> masters;
    std::string pairing_secret;  // lower-case hexadecimal
  };

  Store(std::string path, base::Clock& clock) : path_(std::move(path)), clock_(clock) {}
  static base::Result<Content> Parse(const std::string& text);
  static base::OrderedJson Encode(const Content& c);
  // Applies change to a copy and keeps it only once the file holds it: what memory holds is
  // always what the file holds (a pairing whose save failed leaves nobody paired).
  base::Status ChangeLocked(const std::function<void(Content&)>& change);
  base::Time NowLocked() { return base::TruncateToSeconds(clock_.Now()); }

  const std::string path_;
  base::Clock& clock_;
  std::mutex mu_;
  Content data_;
};

}  // namespace kr::host
