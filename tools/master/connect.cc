/*
 * Runs one session with a paired host: Connect signals through the broker until the "control"
 * channel opens, then Serve runs the session to its end. The offer is signed with the master's key
 * and the answer is checked against the host's stored key, both for the same session ID. Serve
 * waits on the Offerer's event channels in one loop, while a file transfer and the reading of
 * commands each have a thread of their own. Scope guards close what Connect opened, in reverse
 * order, on early returns too.
 */
#include "tools/master/connect.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/fd.h"
#include "internal/base/files.h"
#include "internal/brokerclient/client.h"
#include "internal/control/message.h"
#include "internal/pairing/pairing.h"
#include "internal/peerlink/payload.h"
#include "tools/master/file_sender.h"
#include "tools/master/offerer.h"

namespace kr::master {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the end of a session waits for the answer to a file transfer still under way.
constexpr auto kFileGrace = std::chrono::seconds(2);

// Reads lines from a file descriptor on a task of its own and hands each non-empty one to
// `each`; ends at the end of the input or when destroyed.
class LineReader {
 public:
  // wake_ is filled before the thread starts, since Run polls it. If the pipe cannot be made there
  // is no thread, and no line is handed on.
  LineReader(int fd, std::function<void(std::string)> each) {
    auto wake = base::OpenPipe("wake-up");
    if (!wake.ok()) return;
    wake_ = std::move(*wake);
    thread_ = std::jthread([this, fd, each = std::move(each)] { Run(fd, each); });
  }
  // The byte makes poll return, and the join then waits for a callback that is still running.
  ~LineReader() {
    if (wake_.write.valid()) {
      const char stop = 0;
      (void)!::write(wake_.write.get(), &stop, 1);
    }
    if (thread_.joinable()) thread_.join();
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

 private:
  void Run(int fd, const std::function<void(std::string)>& each) {
    std::string pending;
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{.fd = fd, .events = POLLIN}, {.fd = wake_.read.get(), .events = POLLIN}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake-up is looked at before the input, so a stop is noticed even while more input is
      // ready. A partial line still pending is dropped.
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      // One read may hold several lines or only part of one. "a\r\n\nb" gives "a", skips the blank
      // line and leaves "b" pending for the next read or the end of the input.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) each(std::move(line));
      }
    }
    if (!pending.empty()) each(std::move(pending));
  }

  base::PipeFds wake_;
  std::jthread thread_;
};

base::Result<std::string> NewSessionID() {
  std::string raw(16, '\0');
  base::Status s = pairing::SystemRandom({reinterpret_cast<uint8_t*>(raw.data()), raw.size()});
  if (!s.ok()) return s;
  return base::HexEncode(raw);
}

// Waits for the host's answer to offer `session`, telling `err` about the notices on the way.
base::Result<std::string> AwaitAnswer(const base::Context& ctx, brokerclient::Client& client,
                                      const PairedHost& host, const std::string& host_key,
                                      const std::string& session, std::ostream& err) {
  for (;;) {
    auto signal = client.NextSignal(ctx);
    if (!signal.ok()) return signal.status();
    // Signals from another sender, or that do not decode, are passed over instead of ending the
    // wait.
    if (signal->from != host.id) continue;
    auto p = peerlink::DecodePayload(signal->payload);
    if (!p.ok()) continue;
    // These two kinds are reported whatever session they carry, so they are handled before the
    // session check.
    if (p->kind == "free" || p->kind == "takeover_result") {
      err << "notice: " << signal->payload << "\n" << std::flush;
      continue;
    }
    if (p->session != session) continue;
    if (p->kind == "confirming") {
      err << "waiting for the person at the PC to allow the session\n" << std::flush;
    } else if (p->kind == "reject") {
      // Parts are added only when present: reason "busy" with by "desk" and since 0 reads: busy by
      // "desk".
      std::string why = p->reason;
      if (!p->by.empty()) why += " by \"" + p->by + "\"";
      if (p->since != 0) {
        why += " since " + base::FormatRFC3339(base::Time(std::chrono::seconds(p->since)));
      }
      return base::Status::Error("master: offer refused (" + why + ")");
    } else if (p->kind == "answer") {
      // The key comes from the pairing, not from the broker. The signature is checked for the
      // kind, this session and the SDP, and a failure ends the attempt instead of waiting for
      // another answer.
      if (p->sig.size() != identity::kSignatureSize ||
          !identity::Verify(host_key, peerlink::SignedSDP("answer", session, p->sdp), p->sig)) {
        return base::Status::Error("master: the answer is not signed by the paired host");
      }
      return p->sdp;
    }
  }
}

// A short pointer and keyboard sequence: a move, a left click, the key A typed.
std::vector<control::Message> InputScript() {
  return {
      {.t = "mm", .x = 0.25, .y = 0.25},    {.t = "mm", .x = 0.5, .y = 0.5},
      {.t = "mb", .b = 0, .d = true},       {.t = "mb", .b = 0, .d = false},
      {.t = "key", .d = true, .c = "KeyA"}, {.t = "key", .d = false, .c = "KeyA"},
  };
}

// Replaces `path` through "<path>.tmp" and a rename, so a viewer never reads half a picture.
base::Status WritePicture(const std::string& path, const std::string& png) {
  // The temporary file sits next to the target, so the rename stays within one directory.
  const std::string tmp = path + ".tmp";
  if (base::Status s = base::WriteFile(tmp, png, 0644); !s.ok()) return s;
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Status::FromErrno("rename", tmp, errno);
  }
  return base::Status::OK();
}

// One line whatever the text holds: line breaks in JSON can only be white space.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// The session once "control" is open. Returns when it ends.
base::Status Serve(const base::Context& ctx, Offerer& peer, const ConnectOptions& options,
                   SteadyClock::time_point offered, std::ostream& out, std::ostream& err) {
  Offerer::Events& ev = peer.events();
  // These messages go out in this order before the file transfer and the command reader start. The
  // first one that cannot be sent ends the session.
  std::vector<control::Message> first;
  if (options.kf) first.push_back({.t = "kf"});
  if (!options.quality.empty()) first.push_back({.t = "quality", .mode = options.quality});
  if (!options.clip.empty()) first.push_back({.t = "clip", .text = options.clip});
  if (options.input) {
    for (control::Message& m : InputScript()) first.push_back(std::move(m));
  }
  for (const control::Message& m : first) {
    if (base::Status s = peer.SendControl(control::EncodeMessage(m)); !s.ok()) return s;
  }

  auto [files_ctx, stop_files] = base::WithCancel(ctx);
  base::Chan<base::Result<SentFile>> file_done(1);
  std::optional<std::jthread> sender;
  if (!options.send.empty()) {
    sender.emplace(
        [&, files_ctx = files_ctx] { file_done.TrySend(SendFile(files_ctx, peer, options.send)); });
  }
  // Acts on each return from here on. The sender thread uses peer, options and file_done by
  // reference, so it must have ended before they go. Cancelling comes first because a join alone
  // would wait for the whole transfer.
  struct StopOnReturn {
    base::CancelFunc stop;
    std::optional<std::jthread>& task;
    ~StopOnReturn() {
      stop();
      if (task) task->join();
    }
  } stop_on_return{stop_files, sender};

  std::optional<LineReader> commands;
  base::Chan<std::string> command_errors(1);
  if (options.commands_fd >= 0) {
    commands.emplace(options.commands_fd, [&peer, &command_errors](std::string line) {
      if (base::Status s = peer.SendControl(line); !s.ok()) command_errors.TrySend(s.text());
    });
  }

  // options.duration runs from the host's first message: a master that closed "control" the
  // moment it opened could take the channel's opening with it, and the host would never hear of
  // the master or of its leaving.
  std::optional<base::Timer> limit;
  // Nothing is sent on this channel. It holds the timer's place in the wait list until the timer
  // exists, so the case numbers below stay the same.
  base::Chan<base::Time> never(1);
  base::Chan<base::Time>* time_up = &never;

  bool written = false;  // a picture was written to options.png
  bool file_pending = sender.has_value();
  // Clears file_pending whatever the outcome, so finish does not wait for a result that was
  // already taken.
  auto report_file = [&](const base::Result<SentFile>& sent) {
    file_pending = false;
    if (!sent.ok()) return sent.status();
    err << "file sent: " << options.send << " saved as \"" << sent->name << "\" (" << sent->size
        << " bytes, continued from " << sent->offset << ")\n"
        << std::flush;
    return base::Status::OK();
  };
  // The session is over; a transfer whose last answer is on its way still gets reported.
  auto finish = [&]() -> base::Status {
    if (!file_pending) return base::Status::OK();
    // The grace derives from ctx, so cancelling ctx cuts it short.
    auto [grace, end_grace] = base::WithTimeout(ctx, base::RealClock(), kFileGrace);
    base::Status s;
    if (base::WaitAny(grace, {&file_done}) == 0) s = report_file(*file_done.TryRecv());
    end_grace();
    return s;
  };
  for (;;) {
    // The case numbers are positions in this list, so the two must change together. WaitAny leaves
    // the item in its channel; a case that goes on looping takes it with TryRecv, or the same
    // channel would be ready again at once.
    switch (base::WaitAny(ctx, {&ev.control, &ev.closed, time_up, &ev.first_picture, &ev.picture,
                                &ev.errors, &file_done, &command_errors})) {
      case 0: {
        // The check of limit keeps later messages from restarting the timer. With 90 s and a first
        // message 2 s after the connection, the session ends about 92 s after connecting.
        if (options.duration > base::Duration::zero() && !limit) {
          time_up = &limit.emplace(base::RealClock(), options.duration).C();
        }
        std::string text = *ev.control.TryRecv();
        out << OneLine(text) << "\n" << std::flush;
        auto m = control::DecodeMessage(text);
        // Text that does not decode has still been printed, and it does not end the session.
        if (m.ok() && m->t == "bye") return finish();
        break;
      }
      case 1:
        err << "connection closed\n" << std::flush;
        return finish();
      case 2:
        return finish();
      case 3: {
        const auto at = *ev.first_picture.TryRecv();
        // Counted from just before the offer was sent, so it includes any wait for the person at
        // the PC.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - offered);
        err << "first picture after " << ms.count() << " ms\n" << std::flush;
        if (options.pli) {
          err << (peer.RequestKeyFrame() ? "key frame requested by RTCP\n"
                                         : "key frame request not passed on\n")
              << std::flush;
        }
        break;
      }
      case 4:
        ev.picture.TryRecv();
        if (auto png = peer.LatestPicture()) {
          // A failed write is reported and the session goes on. The first success sets written, so
          // later pictures replace the file without a line each.
          if (base::Status s = WritePicture(options.png, *png); !s.ok()) {
            err << "picture not written: " << s.text() << "\n" << std::flush;
          } else if (!written) {
            err << "picture written to " << options.png << "\n" << std::flush;
            written = true;
          }
        }
        break;
      case 5:
        err << *ev.errors.TryRecv() << "\n" << std::flush;
        break;
      case 6:
        // A failed transfer ends the session with its error; after a finished one the session goes
        // on.
        if (base::Status s = report_file(*file_done.TryRecv()); !s.ok()) return s;
        break;
      case 7:
        err << "command not sent: " << *command_errors.TryRecv() << "\n" << std::flush;
        break;
      default:
        return ctx.Err();
    }
  }
}

}  // namespace

base::Status Connect(const base::Context& ctx, const identity::Identity& me, const PairedHost& host,
                     const ConnectOptions& options, std::ostream& out, std::ostream& err) {
  auto host_key = identity::DecodeKey(host.key);
  if (!host_key.ok()) return host_key.status().Wrap("master: host " + host.id);
  auto session = NewSessionID();
  if (!session.ok()) return session.status();
  auto client = brokerclient::Client::Dial(ctx, options.broker, me, "master", options.name);
  if (!client.ok()) return client.status();
  struct CloseOnReturn {
    brokerclient::Client& c;
    ~CloseOnReturn() { c.Close(); }
  } close_client{**client};

  auto peer = Offerer::Make({.ice_servers = (*client)->ICEServers(),
                             .loopback_only = options.loopback,
                             .png = !options.png.empty()});
  if (!peer.ok()) return peer.status();
  // Declared after close_client and so destroyed before it: the peer is closed while the broker
  // client is still there.
  struct ClosePeer {
    Offerer& p;
    Offerer::Farewell farewell;
    ~ClosePeer() { p.Close(farewell); }
  } close_peer{**peer, options.silent_leave ? Offerer::Farewell::kSilently
                                            : Offerer::Farewell::kSay};

  // Covers the steps from making the offer to the opening of "control". The dialling came earlier
  // and Serve gets ctx, so neither counts against setup_limit.
  auto [setup, end_setup] = base::WithTimeout(ctx, base::RealClock(), options.setup_limit);
  struct EndSetup {
    base::CancelFunc fn;
    ~EndSetup() { fn(); }
  } end_setup_on_return{end_setup};

  auto sdp = (*peer)->Offer(setup);
  if (!sdp.ok()) return sdp.status();
  peerlink::Payload offer{.kind = "offer", .session = *session, .sdp = *sdp};
  // Signed last, as the signature covers the three fields set before it. AwaitAnswer checks the
  // host's answer in the same form, with "answer" as the kind.
  offer.sig = me.Sign(peerlink::SignedSDP(offer.kind, offer.session, offer.sdp));
  const auto offered = SteadyClock::now();
  if (base::Status s = (*client)->Send(setup, host.id, peerlink::EncodePayload(offer)); !s.ok()) {
    return s;
  }
  err << "offer sent to " << identity::FormatID(host.id) << " (session " << *session << ")\n"
      << std::flush;

  auto answer = AwaitAnswer(setup, **client, host, *host_key, *session, err);
  if (!answer.ok()) return answer.status();
  if (base::Status s = (*peer)->ApplyAnswer(setup, *answer); !s.ok()) return s;
  Offerer::Events& ev = (*peer)->events();
  switch (base::WaitAny(setup, {&ev.control_open, &ev.closed})) {
    case 0:
      break;
    case 1:
      return base::Status::Error("master: connection not established: the connection failed");
    default:
      return setup.Err().Wrap("master: connection not established");
  }
  err << "connected\n" << std::flush;
  return Serve(ctx, **peer, options, offered, out, err);
}

}  // namespace kr::master
