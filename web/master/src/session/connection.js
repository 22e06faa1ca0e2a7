// A session with a paired PC: this browser offers (video to receive, the channels "control" and
// "files"), signs the offer, and takes only the answer that the PC's stored key signed. The PC
// may first ask the person at it, and refuses with a reason when it cannot take the session.
import { BrokerError } from '../broker.js';
import { toBase64, toHex } from '../bytes.js';
import { provenAnswer, signedSdp } from './answer.js';

// Candidates are sent with the offer, not after it: gathering ends at "complete", or here.
const GATHERING_MS = 5000;
// The PC answers within its set-up limit (30 s); a person asked at the PC has 30 s more.
const ANSWER_MS = 40000;
const CONFIRM_MS = 30000;
const OPEN_MS = 30000;

// Why a session did not start: one of the PC's refusals ("busy" with `by` and `since`,
// "not_allowed", "no_desktop", "not_confirmed", "no_confirm") or the page's own ("no_server":
// this page is not logged in to the broker; "offline": the PC is not online; "not_proven": the
// answer was not the paired PC's; "no_answer"; "no_route": the connection could not be made;
// "failed": anything else, in `detail`).
export class SessionError extends Error {
  constructor(reason, { by = '', since = 0, detail = '' } = {}) {
    super(`session: ${reason}${detail ? `: ${detail}` : ''}`);
    this.reason = reason;
    this.by = by;
    this.since = since;
    this.detail = detail;
  }
}

// The broker's STUN/TURN servers as the browser takes them; a password without a user name is
// left out.
function iceServers(servers) {
  return servers
    .filter((s) => Array.isArray(s?.urls) && s.urls.length)
    .map((s) => (s.username ? { urls: s.urls, username: s.username, credential: s.credential ?? '' }
      : { urls: s.urls }));
}

function gathered(peer) {
  return new Promise((resolve) => {
    const timer = setTimeout(done, GATHERING_MS);
    function done() {
      clearTimeout(timer);
      peer.removeEventListener('icegatheringstatechange', look);
      resolve();
    }
    function look() {
      if (peer.iceGatheringState === 'complete') done();
    }
    peer.addEventListener('icegatheringstatechange', look);
    look();
  });
}

function opened(peer, channel) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => fail('no_route'), OPEN_MS);
    const fail = (reason) => {
      clearTimeout(timer);
      reject(new SessionError(reason));
    };
    channel.addEventListener('open', () => {
      clearTimeout(timer);
      resolve();
    });
    peer.addEventListener('connectionstatechange', () => {
      if (peer.connectionState === 'failed') fail('no_route');
    });
  });
}

// Waits for the PC's reply to this session's offer: the signed answer (its SDP), a refusal
// (thrown), or "confirming", which calls onConfirming and waits longer for the person at the PC.
function reply(broker, pc, session, onConfirming) {
  return new Promise((resolve, reject) => {
    let timer;
    const wait = (ms) => {
      clearTimeout(timer);
      timer = setTimeout(() => end(new SessionError('no_answer')), ms);
    };
    const end = (result) => {
      clearTimeout(timer);
      unlisten();
      if (result instanceof Error) reject(result);
      else resolve(result);
    };
    const unlisten = broker.onSignal(async (signal) => {
      const m = signal.payload;
      if (signal.from !== pc.id || m?.session !== session) return;
      if (m.kind === 'confirming') {
        wait(ANSWER_MS + CONFIRM_MS);
        onConfirming();
      } else if (m.kind === 'reject') {
        end(new SessionError(String(m.reason || 'failed'), {
          by: typeof m.by === 'string' ? m.by : '',
          since: Number.isSafeInteger(m.since) ? m.since : 0,
        }));
      } else if (m.kind === 'answer') {
        end((await provenAnswer(signal, pc, session)) ? m.sdp : new SessionError('not_proven'));
      }
    });
    wait(ANSWER_MS);
  });
}

// Opens a session with the paired pc ({ id, key }). onConfirming() is called when the PC asks
// the person at it first. Resolves once "control" is open with { peer, control, files, stream }:
// the peer connection (the caller closes it), the two channels and the PC's picture; throws a
// SessionError, after closing what it opened.
export async function openSession({ broker, keys, pc, onConfirming = () => {} }) {
  if (broker?.state !== 'online') throw new SessionError('no_server');
  const peer = new RTCPeerConnection({ iceServers: iceServers(broker.iceServers),
    bundlePolicy: 'max-bundle' });
  try {
    const video = peer.addTransceiver('video', { direction: 'recvonly' });
    const codecs = RTCRtpReceiver.getCapabilities('video')?.codecs ?? [];
    const h264 = codecs.filter((c) => c.mimeType === 'video/H264');
    if (h264.length) {
      video.setCodecPreferences(h264.concat(codecs.filter((c) => c.mimeType === 'video/rtx')));
    }
    const stream = new MediaStream();
    peer.addEventListener('track', (e) => stream.addTrack(e.track));
    const control = peer.createDataChannel('control');
    const files = peer.createDataChannel('files');

    await peer.setLocalDescription();
    await gathered(peer);
    const sdp = peer.localDescription.sdp;
    const session = toHex(crypto.getRandomValues(new Uint8Array(16)));
    const sig = toBase64(await keys.sign(signedSdp('offer', session, sdp)));
    const answered = reply(broker, pc, session, onConfirming);
    try {
      await broker.send(pc.id, { kind: 'offer', session, sdp, sig });
    } catch (err) {
      answered.catch(() => {});
      if (err instanceof BrokerError && err.code === 'offline') throw new SessionError('offline');
      throw new SessionError('failed', { detail: err.message });
    }
    // Nothing from the answer reaches the connection before its signature is checked.
    const answer = await answered;
    await peer.setRemoteDescription({ type: 'answer', sdp: answer });
    await opened(peer, control);
    return { peer, control, files, stream };
  } catch (err) {
    peer.close();
    if (err instanceof SessionError) throw err;
    throw new SessionError('failed', { detail: err.message });
  }
}
