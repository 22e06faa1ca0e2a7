// ResumeTicket: "resume.json", written when the host stops for a restart in the middle of a
// session, so that the session's master is let back in first within a minute of the restart.
//
// {"master":"123456789","until":"2025-03-01T11:21:30Z"}. Decoding checks the shape only; whether
// the master is still paired and the time still ahead is for the reader to decide.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/status.h"
#include "internal/base/time.h"

namespace kr::host {

struct ResumeTicket {
  std::string master;  // device ID, as stored
  base::Time until;    // the master's place is kept until then

  bool operator==(const ResumeTicket&) const = default;
};

std::string EncodeResumeTicket(const ResumeTicket& ticket);
// The ticket in text; an error for anything that is not a ticket's object.
base::Result<ResumeTicket> DecodeResumeTicket(std::string_view text);

}  // namespace kr::host
