// Peer link: turns a master's signed session offer, relayed by the broker, into a WebRTC peer
// connection with an open "control" data channel. The host only answers: Accept checks the offer's
// signature before any WebRTC work, answers with every ICE candidate in the answer (no trickle),
// signs the answer, sends it through the broker and waits for "control" to open.
//
// Tracks added in Options::prepare send RTP to the master and receive its RTCP; the session
// watches the connection (OnStateChange) because the WebRTC stack reports a lost peer late or not
// at all.
//
// Thread-safety: Accept may run on any of our threads (one per offer). DataChannel and Session
// methods may be called from any thread, except Session::Close, which must not be called from a
// callback. Callbacks (OnMessage, OnBinary, OnClose, Options::on_data_channel) run on the WebRTC
// stack's threads, OnStateChange's on a task of the session: they must return quickly and never
// wait; hand work to a task (Chan::TrySend).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/status.h"
#include "internal/base/time.h"
#include "internal/brokerclient/client.h"
#include "internal/peerlink/track.h"

namespace kr::peerlink {

// The WebRTC peer connection of one session. Its workings stay inside this module; Prepare
// receives it so that media tracks can be added before the answer is made.
class PeerConnection;

// A data channel that the master opened. Text messages of up to 2 MiB arrive whole; a binary
// message larger than 64 KiB may arrive as several consecutive pieces (the WebRTC stack
// delivers it so; our only binary data, file contents, is appended in order anyway).
class DataChannel {
 public:
  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& Label() const;
  // Sends one text message. Fails with "peerlink: data channel <label>: <why>", kClosed once the
  // connection closed.
  base::Status Send(std::string_view text);
  // Sets the handler of incoming text messages. Messages that arrived before a handler was set
  // are kept and handed to it first, in order, on the calling thread.
  void OnMessage(std::function<void(std::string)> fn);
  // The same for binary messages (their bytes).
  void OnBinary(std::function<void(std::string)> fn);
  // Sets the handler called once when the channel closes (closing the session closes it too); at
  // once when it already has.
  void OnClose(std::function<void()> fn);
  // Starts closing the channel.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

struct Options {
  bool force_relay = false;       // only relayed (TURN) candidates
  bool include_loopback = false;  // also gather loopback candidates
  base::Duration timeout{};       // limit for the whole set-up; 0 or less means 30 seconds
  // Called once the offer is parsed, before it is applied (webrtcbin answers a sending track only
  // when the track exists before the offer) and so before the answer is made; its error ends
  // Accept.
  std::function<base::Status(PeerConnection&)> prepare;
  // Signs the answer (64-byte Ed25519 signature); when absent the answer goes unsigned.
  std::function<std::string(std::string_view)> sign;
  // Receives every data channel the master opens other than "control", at once.
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
  // The master's Ed25519 public key (32 bytes). When set, the offer must carry a valid signature.
  std::string peer_key;
  // Measures the set-up time limit and the peer's silence; must outlive the session.
  base::Clock* clock = &base::RealClock();
};

// The state of an established connection, as the session watches it.
enum class ConnectionState {
  kConnected,     // the master is heard from
  kDisconnected,  // nothing came from the master (media, RTCP, data) for 5 seconds
  kFailed,        // ICE failed: no route to the master any more
  kClosed,        // the master closed the connection
};

// A set-up connection: the control channel is open. The caller owns it and closes it.
class Session {
 public:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  // Closes the connection.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const;    // the session identifier from the offer
  const std::string& Peer() const;  // the master's device ID
  PeerConnection& PC();
  DataChannel& Control();
  // The largest message the master takes on a data channel, as its offer said; the WebRTC stack
  // refuses to send a larger one.
  size_t MaxMessageSize() const;
  // "host 192.168.1.20:53012 ↔ srflx 203.0.113.7:61544": the selected ICE candidate pair
  // (local, then remote), or "unknown" while none is selected.
  std::string Route() const;
  // Sets the handler of state changes. The connection starts kConnected; it may go to
  // kDisconnected and back any number of times; kFailed and kClosed are final. A state other
  // than kConnected that was reached before the handler was set is reported to it first.
  void OnStateChange(std::function<void(ConnectionState)> fn);
  // Closes the peer connection, its channels and its tracks, and lets go of every thread,
  // socket and other descriptor the connection took; idempotent.
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Adds a local track to the connection, sending only; call it from Options::prepare. The
// connection binds the track (its packets go out with the payload type that the offer gave the
// codec and with the track's SSRC) and feeds it the master's RTCP compound packets that name its
// SSRC, until the connection closes, which closes the track. When the offer has no section of the
// track's kind for the master to receive, the track stays unbound and its packets are dropped.
// When the master asks for lost packets with NACKs and offers an rtx format for the codec, the
// connection keeps the last packets sent and resends the ones asked for on a retransmission
// stream (RFC 4588) of their own SSRC, which the answer names beside the track's.
// Fails with "peerlink: the offer has no <encoding> format we can send".
[[nodiscard]] base::Status AddTrack(PeerConnection& pc, const std::shared_ptr<Track>& track);

// Loads the WebRTC stack ahead of the first session, which then starts about as fast as the
// later ones. Takes a few hundred milliseconds; Accept needs no call to it.
void Preload();

// Answers the offer in `payload` (the raw JSON of a signal from device `from`, whose key text the
// broker gave as `from_key`; the signature is checked with options.peer_key). Fails with
// "peerlink: not an offer", "peerlink: bad SDP signature", at once without any WebRTC work with
// "peerlink: the offer is not a session description" or "peerlink: the offer has nothing to
// answer", at once with "peerlink: no usable network interface" or "peerlink: too few free file
// descriptors (<n> left, <m> needed)", then with a WebRTC set-up error, the broker client's error
// when the answer is not acknowledged, "peerlink: ICE failed (no route between the devices)" or
// "peerlink: connection not established: <the context's error>"; the context's error when
// gathering does not finish in time. On failure the peer connection is closed.
[[nodiscard]] base::Result<std::unique_ptr<Session>> Accept(
    const base::Context& ctx, brokerclient::Client& client, std::string_view from,
    std::string_view from_key, std::string_view payload, const Options& options);

}  // namespace kr::peerlink
