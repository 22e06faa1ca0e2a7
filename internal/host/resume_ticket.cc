/*
 * Turns a resume ticket into a small JSON object and back; decoding fails on text that does not
 * parse, on a member of the wrong type, or on a missing time.
 */
#include "internal/host/resume_ticket.h"

#include <optional>

#include "internal/base/json.h"

namespace kr::host {

std::string EncodeResumeTicket(const ResumeTicket& ticket) {
  base::OrderedJson j;
  j["master"] = ticket.master;
  j["until"] = base::FormatRFC3339(ticket.until);
  return base::EncodeJSON(j);
}

base::Result<ResumeTicket> DecodeResumeTicket(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v.ok()) return v.status();
  ResumeTicket ticket;
  std::optional<base::Time> until;
  base::JsonReader r(*v);
  r.Str("master", ticket.master).OptTime("until", until);
  if (!r.status().ok()) return r.status();
  // OptTime accepts an absent member, so this check must come before until is dereferenced.
  if (!until) return base::Status::Error("resume ticket: no time");
  ticket.until = *until;
  return ticket;
}

}  // namespace kr::host
