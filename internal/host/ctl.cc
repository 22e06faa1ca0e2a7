/*
 * Translates the control socket's records to and from JSON and makes the client's side of a plain
 * exchange. CtlCall dials the path, writes an encoded CtlRequest, reads one line and decodes it as
 * a CtlReply. The server uses the same conversions from its end, so a member added to a ToJSON
 * must be added to the matching FromJSON too. No state is kept between calls.
 */
#include "internal/host/ctl.h"

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/host/ctl_conn.h"

namespace kr::host {
namespace {

using namespace std::chrono_literals;

// One deadline for the write and the read together, not one for each.
constexpr base::Duration kExchangeLimit = 10s;

}  // namespace

std::string DefaultCtlPath(const std::string& dir) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && *run) return base::JoinPath(run, "kestavine-remote-host.sock");
  return base::JoinPath(dir, "host.sock");
}

base::OrderedJson CtlRequest::ToJSON() const {
  base::OrderedJson j;
  j["cmd"] = cmd;
  if (!id.empty()) j["id"] = id;
  if (!name.empty()) j["name"] = name;
  if (!secret.empty()) j["secret"] = secret;
  // Tests presence, not value: rights that are all false are still written, so they can be told
  // from no rights at all.
  if (rights) j["rights"] = EncodeRights(*rights);
  if (idle != 0) j["idle"] = idle;
  return j;
}

base::Result<CtlRequest> CtlRequest::FromJSON(const base::Json& v) {
  CtlRequest q;
  base::JsonReader r(v);
  r.Str("cmd", q.cmd).Str("id", q.id).Str("name", q.name).Str("secret", q.secret);
  r.Int("idle", q.idle);
  if (const base::Json* rights = r.Member("rights")) {
    Rights got;
    r.Fail(DecodeRights(*rights, got));
    q.rights = got;
  }
  // The reader collects failures along the way, so one check at the end covers every member.
  // Absent members keep their defaults: {} decodes to an empty cmd.
  if (!r.status().ok()) return r.status();
  return q;
}

base::OrderedJson CtlReply::ToJSON() const {
  base::OrderedJson j;
  // Written even when false, so a client can read the outcome from any reply.
  j["ok"] = ok;
  if (!error.empty()) j["error"] = error;
  if (found) j["found"] = true;
  if (!id.empty()) j["id"] = id;
  if (!name.empty()) j["name"] = name;
  if (online) j["online"] = true;
  if (!session.empty()) j["session"] = session;
  if (!session_name.empty()) j["session_name"] = session_name;
  if (since) j["since"] = base::FormatRFC3339(*since);
  if (waiting != 0) j["waiting"] = waiting;
  return j;
}

base::Result<CtlReply> CtlReply::FromJSON(const base::Json& v) {
  CtlReply a;
  base::JsonReader r(v);
  r.Bool("ok", a.ok).Str("error", a.error).Bool("found", a.found).Str("id", a.id);
  r.Str("name", a.name).Bool("online", a.online).Str("session", a.session);
  r.Str("session_name", a.session_name).OptTime("since", a.since).Int("waiting", a.waiting);
  if (!r.status().ok()) return r.status();
  return a;
}

base::OrderedJson CtlAnswer::ToJSON() const {
  base::OrderedJson j;
  j["answer"] = answer;
  return j;
}

base::Result<CtlAnswer> CtlAnswer::FromJSON(const base::Json& v) {
  CtlAnswer a;
  base::JsonReader r(v);
  r.Bool("answer", a.answer);
  if (!r.status().ok()) return r.status();
  return a;
}

CtlOutcome CtlCall(const std::string& path, const CtlRequest& request, base::Clock& clock) {
  CtlOutcome out;
  // A Unix-domain connect completes or fails at once, well within the 2 seconds it may take.
  auto conn = CtlConn::Dial(base::Context::Background(), path);
  if (!conn.ok()) {
    out.err = conn.status();
    out.connect_failed = true;
    return out;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, kExchangeLimit);
  out.err = (*conn)->WriteLine(ctx, base::EncodeJSON(request.ToJSON()));
  if (!out.err.ok()) {
    cancel();
    return out;
  }
  auto line = (*conn)->ReadLine(ctx);
  cancel();
  if (!line.ok()) {
    out.err = line.status();
    return out;
  }
  auto v = base::ParseJSON(*line);
  // A parse error is wrapped in the same Result type, so the one check below serves bad JSON and
  // bad members alike.
  auto reply = v.ok() ? CtlReply::FromJSON(*v) : base::Result<CtlReply>(v.status());
  if (!reply.ok()) {
    out.err = reply.status();
    return out;
  }
  out.reply = std::move(*reply);
  // The reply is kept beside the error, so the caller can still read its other members after a
  // refusal.
  if (!out.reply.ok) out.err = base::Status::Error(out.reply.error);
  return out;
}

}  // namespace kr::host
