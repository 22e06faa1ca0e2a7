"""A master whose WebRTC stack is Chromium's, for tests and benchmarks that play the master.

Headless Chromium holds the RTCPeerConnection in a page (`window.master`): it offers to receive
H.264 video and opens the channels "control" and "files"; the page keeps the control messages
for `master.next(type)`, gives the video's statistics (`master.video()`) and when the first
picture was decoded (`master.firstPicture`, ms since the epoch). The caller keeps the master's
identity and signalling in Python (remote_master.PairedHostCase).

Every packet of a session goes through a lossy relay: each side's candidate is moved to the
relay's address before the other side sees it (the caller signs the offer, and takes the answer
once its signature is checked), so the link can be made to lose packets.

In a network namespace whose only interface is loopback, Chromium gathers a candidate only with
loopback allowed, local addresses not hidden behind mDNS names, and a media permission for the
page's origin.
"""

import http.server
import json
import re
import threading
import time
import types

import devtools
from lossy_relay import LossyRelay
from remote_master import Broker

# The master in the page. Messages on "control" wait in a queue for master.next(type).
MASTER_JS = r"""
window.master = {
  messages: [],
  wake: null,

  async offer() {
    const pc = this.pc = new RTCPeerConnection({iceServers: [], bundlePolicy: 'max-bundle'});
    const video = pc.addTransceiver('video', {direction: 'recvonly'});
    video.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs.filter(
        (c) => ['video/H264', 'video/rtx'].includes(c.mimeType)));
    pc.ontrack = (e) => {
      document.querySelector('video').srcObject = new MediaStream([e.track]);
      this.firstPicture = new Promise((done) => {
        const look = async () => {
          const [v] = await this.video();
          if (v && v.framesDecoded > 0) done(Date.now()); else setTimeout(look, 10);
        };
        look();
      });
    };
    this.control = pc.createDataChannel('control');
    this.files = pc.createDataChannel('files');
    this.control.onmessage = (e) => {
      this.messages.push(JSON.parse(e.data));
      if (this.wake) this.wake();
    };
    // Resolves when "control" closes, with the ICE state at that moment: "connected" or
    // "completed" when the host closed it, "disconnected" or "failed" when the network went.
    this.closed = new Promise((done) => this.control.addEventListener(
        'close', () => done(pc.iceConnectionState)));
    await pc.setLocalDescription();
    await new Promise((done) => {
      const look = () => { if (pc.iceGatheringState === 'complete') done(); };
      pc.addEventListener('icegatheringstatechange', look);
      look();
    });
    return pc.localDescription.sdp;
  },

  // Takes the answer and waits for both channels to open.
  async answer(sdp) {
    await this.pc.setRemoteDescription({type: 'answer', sdp});
    await Promise.all([this.control, this.files].map((c) => new Promise((open) => {
      c.addEventListener('open', open);
      if (c.readyState === 'open') open();
    })));
  },

  // The next control message of type t; others on the way are skipped.
  async next(t) {
    for (;;) {
      while (this.messages.length) {
        const m = this.messages.shift();
        if (m.t === t) return m;
      }
      await new Promise((r) => { this.wake = r; });
    }
  },

  send(m) { this.control.send(JSON.stringify(m)); },

  // The received video's statistics, one entry per RTP stream (SSRC).
  async video() {
    const streams = [];
    (await this.pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') streams.push(s);
    });
    return streams;
  },
};
"""

PAGE = b"<!doctype html><title>master</title><video autoplay muted></video>"

# A UDP host candidate on IPv4: foundation, component, transport and priority; address; port;
# the rest.
CANDIDATE = re.compile(r"a=candidate:(\S+ \d+ udp \d+) (\d+\.\d+\.\d+\.\d+) (\d+) (typ host.*)",
                       re.I)


def udp_candidate(sdp):
    """The address of the description's UDP IPv4 host candidates: one, maybe repeated in each
    bundled section."""
    found = {(m[2], int(m[3])) for m in map(CANDIDATE.fullmatch, sdp.split("\r\n")) if m}
    if len(found) != 1:
        raise AssertionError("not one UDP IPv4 host candidate: " + sdp)
    return found.pop()


def moved(sdp, to):
    """The description with its UDP IPv4 host candidate at address `to` and no other."""
    lines = []
    for line in sdp.split("\r\n"):
        if line.startswith("a=candidate:"):
            m = CANDIDATE.fullmatch(line)
            if m is None:
                continue
            line = f"a=candidate:{m[1]} {to[0]} {to[1]} {m[4]}"
        lines.append(line)
    return "\r\n".join(lines)


class BlankPage(http.server.BaseHTTPRequestHandler):
    """An origin for the page, which a media permission needs."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


class Session(types.SimpleNamespace):
    """An open session: the page's tab, the relay, the first "info", the master's
    a=max-message-size, and when the offer left (time.time)."""


class ChromiumMasterCase:
    """For a unittest.TestCase that is also a program.Sandbox and a remote_master.PairedHostCase:
    the browser and sessions from its page."""

    def serve_page(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), BlankPage)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return "http://%s:%d" % server.server_address

    async def open_browser(self):
        """Headless Chromium on a page of the test's own; its tab."""
        origin = self.serve_page()
        tab = await devtools.open_chromium(
            self, "--allow-loopback-in-peer-connection",
            "--autoplay-policy=no-user-gesture-required",
            features_off=["WebRtcHideLocalIpsWithMdns"])
        self.addAsyncCleanup(tab.ws.close)
        await tab.send("Browser.grantPermissions", origin=origin, permissions=["videoCapture"])
        self.page_url = origin + "/"
        return tab

    async def login(self, url, key):
        """The master's broker connection, closed at the end; one at a time per identity (the
        broker drops the older one)."""
        broker = await Broker.login(url, key, self.MASTER_NAME)
        self.addAsyncCleanup(broker.close)
        return broker

    async def connect(self, tab, broker, key, host_key):
        """A session from a fresh page in the tab through a relay of its own, once the first
        "info" came."""
        await tab.open(self.page_url)
        await tab.js(MASTER_JS)
        offer = await tab.js("master.offer()")
        self.assertIn("H264", offer)
        limit = re.search(r"a=max-message-size:(\d+)", offer)
        self.assertIsNotNone(limit, offer)
        relay = LossyRelay(udp_candidate(offer))
        self.addCleanup(relay.close)
        answer, offered = await self.exchange(broker, key, host_key,
                                              moved(offer, relay.a_address))
        relay.connect_b(udp_candidate(answer))
        await tab.js(f"master.answer({json.dumps(moved(answer, relay.b_address))})")
        info = await tab.js("master.next('info')")
        return Session(tab=tab, relay=relay, info=info, limit=int(limit[1]),
                       offered=time.time() - (time.monotonic() - offered))
