/*
 * Serves the control socket: one task accepts connections and starts a further task for each one
 * admitted. Serve checks the peer's user, reads one request line within a time limit, and either
 * answers through Dispatch or hands the connection to Pair, which streams events until the code is
 * settled or the client leaves. All tasks wait on the context in life_, so cancelling it brings
 * them all to an end. The destructor cancels first; the members then go in reverse order, tasks
 * before the listener they use.
 */
#include "internal/host/ctl_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "internal/base/descriptors.h"
#include "internal/base/encoding.h"
#include "internal/base/notification.h"
#include "internal/host/ctl_conn.h"
#include "internal/host/instance_lock.h"
#include "internal/host/localtime.h"
#include "internal/host/pairer.h"
#include "internal/identity/identity.h"
#include "internal/pairing/pairing.h"

namespace kr::host {
namespace {

// Size in bytes after decoding, so 128 hexadecimal digits on the wire.
constexpr size_t kSecretSize = 64;

// Administrative commands come one at a time; the bounds keep a flood of idle connections from
// costing the host its threads and descriptors (each costs two of each while it waits).
constexpr size_t kMaxConnections = 32;
constexpr int kDescriptorReserve = 64;  // left for sessions and the store
// Limits the wait for the request line; a pairing conversation that follows is not bound by it.
constexpr base::Duration kRequestLimit = std::chrono::seconds(10);
// An accept that failed (descriptors ran out) is tried again after this.
constexpr base::Duration kAcceptRetry = std::chrono::seconds(1);

CtlReply Failed(std::string error) { return CtlReply{.error = std::move(error)}; }

// "found" is separate from success: an unknown master gives ok without found, as the operation
// itself did not fail.
CtlReply FromFound(const FoundResult& r) {
  return CtlReply{
      .ok = r.status.ok(), .error = r.status.ok() ? "" : r.status.text(), .found = r.found};
}

CtlReply FromStatus(const base::Status& s) {
  return CtlReply{.ok = s.ok(), .error = s.ok() ? "" : s.text()};
}

// A failed write is ignored: the connection is about to close, and there is nobody left to tell.
void Send(const base::Context& ctx, CtlConn& conn, const base::OrderedJson& v) {
  (void)conn.WriteLine(ctx, base::EncodeJSON(v));
}

}  // namespace

CtlServer::Listener::~Listener() {
  // Closed by hand, since members are destroyed after this body: listening ends before the file
  // goes.
  fd.Close();
  ::unlink(path.c_str());
}

base::Result<std::unique_ptr<CtlServer>> CtlServer::Start(const base::Context& ctx,
                                                          const Config& cfg, HostControl& host,
                                                          std::string path) {
  if (auto other = CtlConn::Dial(ctx, path); other.ok()) {
    return base::Status::Error(kAlreadyRunning);
  }
  // Nobody answers: a file there is the socket of a host that died.
  ::unlink(path.c_str());
  // bind refuses a path that exists, so this must follow the unlink.
  auto fd = ListenUnix(path);
  if (!fd.ok()) return fd.status();
  // From here the Listener owns the file as well: if chmod fails, returning destroys it and
  // removes the socket file.
  auto listener = std::make_unique<Listener>(std::move(*fd), path);
  // The mode bind leaves depends on the process's umask, so it is set explicitly.
  if (::chmod(path.c_str(), 0600) != 0) return base::Status::FromErrno("chmod", path, errno);
  return std::unique_ptr<CtlServer>(new CtlServer(ctx, cfg, host, std::move(listener)));
}

CtlServer::CtlServer(const base::Context& ctx, const Config& cfg, HostControl& host,
                     std::unique_ptr<Listener> listener)
    : cfg_(cfg), host_(host), listener_(std::move(listener)), life_(base::WithCancel(ctx)) {
  // Started in the body, when all members are built, because the loop uses listener_, life_ and
  // tasks_ straight away.
  tasks_.Go([this] { AcceptLoop(); });
}

CtlServer::~CtlServer() { life_.second(); }

void CtlServer::AcceptLoop() {
  const base::Context& ctx = life_.first;
  bool failing = false;  // warned once until an accept succeeds again
  while (!ctx.Done()) {
    auto conn = AcceptUnix(ctx, listener_->fd.get());
    if (!conn.ok()) {
      if (ctx.Done()) return;
      if (!failing) cfg_.log.Warn("control socket cannot accept", {{"err", conn.status()}});
      failing = true;
      (void)base::SleepFor(ctx, base::RealClock(), kAcceptRetry);
      continue;
    }
    failing = false;
    const std::optional<int> free = base::FreeDescriptors();
    // Running also counts the accept loop itself. With 31 connections it is 32 and one more is let
    // in; with 32 it is 33, over the limit, and the newcomer is turned away. If the number of free
    // descriptors is unknown, the count alone decides.
    if (tasks_.Running() > kMaxConnections || (free && *free < kDescriptorReserve)) {
      // A fresh socket has room for the one line; the connection closes as it goes.
      Send(ctx, **conn, Failed("too many control connections").ToJSON());
      continue;
    }
    // Shared ownership makes the lambda copyable, which a captured unique_ptr would not. The
    // connection closes when the task lets go of it.
    tasks_.Go([this, c = std::shared_ptr<CtlConn>(std::move(*conn))] { Serve(*c); });
  }
}

void CtlServer::Serve(CtlConn& conn) {
  const base::Context& ctx = life_.first;
  // Checked before a byte is read from the client. A peer whose user cannot be determined is
  // refused like a stranger.
  auto uid = conn.PeerUID();
  if (!uid.ok() || (*uid != ::geteuid() && *uid != 0)) {
    cfg_.log.Warn("control connection refused",
                  {{"uid", uid.ok() ? std::to_string(*uid) : uid.status().text()}});
    Send(ctx, conn, Failed("permission denied").ToJSON());
    return;
  }
  // One deadline for the whole line, so a client sending a byte now and then cannot stretch it.
  // Replies are written under ctx, not under this limit.
  auto [request, end_request] = base::WithTimeout(ctx, base::RealClock(), kRequestLimit);
  auto line = conn.ReadLine(request);
  end_request();
  if (!line.ok()) {
    // The end of the stream, of the host or of the wait gets no reply; an endless line does.
    if (line.status().code() == base::Status::Code::kError) {
      Send(ctx, conn, Failed("bad request").ToJSON());
    }
    return;
  }
  auto v = base::ParseJSON(*line);
  auto req = v.ok() ? CtlRequest::FromJSON(*v) : base::Result<CtlRequest>(v.status());
  if (!req.ok()) {
    Send(ctx, conn, Failed("bad request").ToJSON());
    return;
  }
  if (req->cmd == "pair") {
    Pair(conn);
    return;
  }
  Send(ctx, conn, Dispatch(*req).ToJSON());
}

// Command names match exactly, so "Status" is unknown, and so is the empty name of a request
// without cmd.
CtlReply CtlServer::Dispatch(const CtlRequest& req) {
  Store& store = *cfg_.store;
  if (req.cmd == "status") {
    const Admission::State st = host_.Snapshot();
    CtlReply r{.ok = true,
               .id = cfg_.identity.DeviceID(),
               .name = HostName(cfg_),
               .online = st.online,
               .waiting = static_cast<int>(st.waiting)};
    // Without a session these three stay empty and are left out of the reply.
    if (st.session) {
      r.session = st.session->master;
      r.session_name = st.session->name;
      r.since = st.session->since;
    }
    return r;
  }
  if (req.cmd == "set-name") return FromStatus(store.SetName(pairing::CleanName(req.name)));
  // A negative number counts as 0: -5 stores 0.
  if (req.cmd == "set-idle") return FromStatus(store.SetIdleMinutes(std::max(req.idle, 0)));
  if (req.cmd == "set-rights") {
    if (!req.rights) return Failed("missing rights");
    return FromFound(store.SetRights(req.id, *req.rights));
  }
  if (req.cmd == "set-secret") {
    // An empty secret clears the pairing password; otherwise the decoded bytes are stored, not the
    // digits.
    if (req.secret.empty()) return FromStatus(store.SetPairingSecret(""));
    auto secret = base::HexDecode(req.secret);
    if (!secret || secret->size() != kSecretSize) return Failed("bad secret");
    return FromStatus(store.SetPairingSecret(*secret));
  }
  // Goes through the host rather than the store, because a running session of that master must end
  // too.
  if (req.cmd == "revoke") return FromFound(host_.Revoke(req.id));
  if (req.cmd == "disconnect") {
    if (!host_.Disconnect()) return Failed("no session in progress");
    return CtlReply{.ok = true};
  }
  return Failed("unknown command");
}

// Runs in two directions at once: a reader thread passes the owner's answers to the code, while
// this thread writes the code's events. Either side ending stops the other.
void CtlServer::Pair(CtlConn& conn) {
  const base::Context& ctx = life_.first;
  auto opened = host_.OpenCode();
  if (!opened.ok()) {
    Send(ctx, conn, PairEvent{.event = "done", .reason = opened.status().text()}.ToJSON());
    return;
  }
  std::shared_ptr<CodeSession> code = std::move(*opened);
  cfg_.log.Info("pairing code opened", {{"expires", FormatLocal(code->expires(), "%H:%M:%S")}});

  base::Notification reader_done;  // the client's side ended
  std::jthread reader([&] {
    for (;;) {
      auto line = conn.ReadLine(ctx);
      if (!line.ok()) break;
      auto v = base::ParseJSON(*line);
      // Lines that are not JSON, or not an answer, are skipped and the conversation goes on.
      if (!v.ok()) continue;
      if (auto a = CtlAnswer::FromJSON(*v); a.ok()) code->Answer(a->answer);
    }
    reader_done.Notify();
  });
  for (;;) {
    // Index 0 is the events channel. Any other result means that the client left or the host is
    // stopping.
    if (base::WaitAny(ctx, {&code->Events(), &reader_done}) != 0) break;
    auto e = code->Events().TryRecv();
    if (!e) continue;
    // Just a plain 9-digit ID is put in display form; an empty or other value passes unchanged.
    if ((e->event == "request" || e->event == "attempt" || e->event == "done") &&
        e->id.size() == 9) {
      e->id = identity::FormatID(e->id);
    }
    if (!conn.WriteLine(ctx, base::EncodeJSON(e->ToJSON())).ok()) break;
    if (e->event == "done" || e->event == "expired") break;
  }
  // Leaving withdraws the code: a master not yet allowed is refused.
  code->Close();
  // Wakes the reader from ReadLine. Its jthread is joined on return, which would otherwise wait
  // for the client to hang up.
  conn.Shutdown();
}

}  // namespace kr::host
