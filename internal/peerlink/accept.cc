/*
 * Answers a peer's WebRTC offer and hands back a Session once the "control" data channel is open.
 * Accept checks the payload, its signature and its SDP before it builds a PeerConnection, so a
 * refused offer costs no WebRTC work. It then parses the offer, lets the caller prepare the
 * connection, applies the offer, sends one answer through the broker and waits. One time limit
 * covers the steps from applying the offer to the end of that wait. On success the connection
 * moves into the Session, which closes it when destroyed.
 */
#include <chrono>
#include <utility>

#include "internal/identity/identity.h"
#include "internal/peerlink/offer.h"
#include "internal/peerlink/payload.h"
#include "internal/peerlink/peerlink.h"
#include "internal/peerlink/webrtc.h"

namespace kr::peerlink {

namespace {

constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);

// An empty peer_key turns the check off, so unsigned offers pass. Otherwise the signature covers
// kind, session and SDP together: one made for session "s4" or for an "answer" does not verify on
// an offer for "s3".
bool SignatureOK(const Payload& offer, const std::string& peer_key) {
  if (peer_key.empty()) return true;
  return offer.sig.size() == identity::kSignatureSize &&
         identity::Verify(peer_key, SignedSDP(offer.kind, offer.session, offer.sdp), offer.sig);
}

}  // namespace

// Accept fills in pc and control before a Session exists; the accessors dereference both without a
// check.
struct Session::Impl {
  std::string id;
  std::string peer;
  std::unique_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> control;
  size_t max_message_size = 0;
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// An explicit Close() followed by destruction closes the connection twice, so
// PeerConnection::Close must bear repeated calls.
Session::~Session() { Close(); }
const std::string& Session::ID() const { return impl_->id; }
const std::string& Session::Peer() const { return impl_->peer; }
PeerConnection& Session::PC() { return *impl_->pc; }
DataChannel& Session::Control() { return *impl_->control; }
size_t Session::MaxMessageSize() const { return impl_->max_message_size; }
std::string Session::Route() const { return impl_->pc->Route(); }
void Session::OnStateChange(std::function<void(ConnectionState)> fn) {
  impl_->pc->OnStateChange(std::move(fn));
}
void Session::Close() { impl_->pc->Close(); }

base::Result<std::unique_ptr<Session>> Accept(const base::Context& ctx,
                                              brokerclient::Client& client, std::string_view from,
                                              std::string_view /*from_key*/,
                                              std::string_view payload, const Options& options) {
  auto offer = DecodePayload(payload);
  if (!offer.ok() || offer->kind != "offer" || offer->session.empty()) {
    return base::Status::Error("peerlink: not an offer");
  }
  if (!SignatureOK(*offer, options.peer_key)) {
    return base::Status::Error("peerlink: bad SDP signature");
  }
  if (base::Status s = CheckOffer(offer->sdp); !s.ok()) return s;

  // A zero or negative timeout selects the default: 0 gives 30 seconds, 5 seconds stays 5.
  const base::Duration limit =
      options.timeout > base::Duration::zero() ? options.timeout : kDefaultTimeout;
  auto [setup, cancel] = base::WithTimeout(ctx, *options.clock, limit);
  // Runs on success too, so setup ends with this call and nothing in the returned session may
  // depend on it.
  struct CancelOnReturn {
    base::CancelFunc fn;
    ~CancelOnReturn() { fn(); }
  } cancel_on_return{cancel};

  auto made = PeerConnection::Make({.ice_servers = client.ICEServers(),
                                    .force_relay = options.force_relay,
                                    .include_loopback = options.include_loopback});
  if (!made.ok()) return made.status();
  std::unique_ptr<PeerConnection> pc = std::move(*made);  // closed on every early return

  // "control" is handed over once open; other channels go to the caller at once. These run on
  // webrtcbin's threads and may outlive this call, so they hold what they use. The channel's own
  // signal handlers keep its Impl alive; the open handler only refers to it weakly.
  auto control = std::make_shared<base::Chan<std::shared_ptr<DataChannel>>>(1);
  // Set before the offer is applied, so that no channel can arrive without a handler.
  pc->OnDataChannel([control, on_data_channel = options.on_data_channel](
                        std::shared_ptr<DataChannel::Impl> impl) {
    if (impl->label == "control") {
      impl->OnOpen([control, weak = std::weak_ptr<DataChannel::Impl>(impl)] {
        if (auto c = weak.lock()) control->TrySend(std::make_shared<DataChannel>(std::move(c)));
      });
    } else if (on_data_channel) {
      on_data_channel(std::make_shared<DataChannel>(std::move(impl)));
    }
  });

  // The tracks come before the offer is applied: webrtcbin answers a sending track only when its
  // transceiver is there first.
  if (base::Status s = pc->ParseOffer(OneBundleTransport(offer->sdp)); !s.ok()) return s;
  if (options.prepare) {
    if (base::Status s = options.prepare(*pc); !s.ok()) return s;
  }
  if (base::Status s = pc->SetRemoteOffer(setup); !s.ok()) return s;
  // The answer carries every candidate, since no later message follows to add more.
  auto sdp = pc->AnswerWithAllCandidates(setup);
  if (!sdp.ok()) return sdp.status();

  Payload answer{.kind = "answer", .session = offer->session, .sdp = *sdp};
  if (options.sign) answer.sig = options.sign(SignedSDP(answer.kind, answer.session, answer.sdp));
  if (base::Status s = client.Send(setup, from, EncodePayload(answer)); !s.ok()) return s;

  // The result is the position in the list: 0 for control, 1 for failure. Anything else means
  // setup ended first, by deadline or by the caller's cancelling.
  switch (base::WaitAny(setup, {control.get(), &pc->Failed()})) {
    case 0:
      break;
    case 1:
      return base::Status::Error("peerlink: ICE failed (no route between the devices)");
    default:
      return setup.Err().Wrap("peerlink: connection not established");
  }
  pc->StartWatch(*options.clock);
  auto session = std::make_unique<Session::Impl>();
  session->id = offer->session;
  session->peer = std::string(from);
  session->pc = std::move(pc);
  // The wait returned 0 and nothing else receives from this Chan, so a value is there to take.
  session->control = *control->TryRecv();
  session->max_message_size = PeerMaxMessageSize(offer->sdp);
  return std::make_unique<Session>(std::move(session));
}

}  // namespace kr::peerlink
