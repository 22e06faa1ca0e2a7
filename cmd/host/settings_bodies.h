// The settings page's request bodies, read and checked before anything changes. Each function
// takes a body (the first JSON value of it is read; keys match without regard to letter case) and
// gives what the change needs, or the error that becomes the page's error line (French where this
// module words it). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/host/store.h"

namespace kr::cmd {

// {"name": "..."}: the name cleaned as pairing cleans names; never empty.
base::Result<std::string> ReadNameBody(std::string_view body);

// {"minutes": N}: the idle time-out, 0 (none) to 1440.
base::Result<int> ReadIdleBody(std::string_view body);

struct RightsBody {
  std::string id;  // normalised device ID
  host::Rights rights;
};
// {"id": "...", "rights": {...}}: every right named in "rights", which must be there.
base::Result<RightsBody> ReadRightsBody(std::string_view body);

// {"id": "..."}: the normalised device ID.
base::Result<std::string> ReadIdBody(std::string_view body);

// {"password": "..."}: empty (pairing by password off) or 12 characters at least.
base::Result<std::string> ReadPasswordBody(std::string_view body);

// {"ok": true|false}: the owner's answer to a pairing.
base::Result<bool> ReadPairAnswerBody(std::string_view body);

}  // namespace kr::cmd
