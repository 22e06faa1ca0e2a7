#!/usr/bin/python3
"""A whole session between the real host and a master built on another WebRTC stack.

The master here is written with aiortc (WebRTC, decoding through PyAV), websockets and PyNaCl:
it logs in to the real broker with the identity of a master that our own master program paired
with the host, offers to receive H.264 video and opens the channels "control" and "files",
signs the offer, checks the host's signed answer, and then reads "info", decodes pictures and
sees the session end when the owner disconnects it. On the test desktop it changes the quality
mode; on a virtual X server it checks the picture's colour, moves the pointer and shares the
clipboard both ways. Two peers on the same stack can hide a fault that this one cannot.

Gathering ICE candidates, it must run in a network namespace of its own where loopback is the
only interface (see CMakeLists.txt).

usage: aiortc_master_test.py BROKER HOST MASTER  (the three programs)
"""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import re
import signal
import subprocess
import sys
import time
import types
import unittest

import aioice.ice
import websockets
from aiortc import (RTCConfiguration, RTCPeerConnection, RTCRtpReceiver,
                    RTCSessionDescription)
from aiortc.mediastreams import MediaStreamError
from nacl import bindings as nb
from nacl.exceptions import BadSignatureError
from nacl.signing import SigningKey, VerifyKey

# The helpers shared by the end-to-end scripts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from program import GUARD, Sandbox  # noqa: E402

BROKER = HOST = MASTER = None  # paths of the programs, from the command line

# aioice leaves 127.0.0.1 out of its host candidates; loopback is all this namespace has.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def device_id(public_key):
    digest = hashlib.sha256(public_key).digest()
    return "%09d" % (int.from_bytes(digest[:8], "big") % 1_000_000_000)


def unseal(blob):
    """Opens a seed sealed to this machine: XChaCha20-Poly1305 under HKDF-SHA256 of the
    machine ID (empty salt, info "kestavine-remote/seal/v1"), the 24-byte nonce first."""
    with open("/etc/machine-id", "rb") as f:
        machine = f.read().rstrip()
    prk = hmac.new(b"\0" * 32, machine, hashlib.sha256).digest()
    key = hmac.new(prk, b"kestavine-remote/seal/v1\x01", hashlib.sha256).digest()
    nonce, sealed = blob[:24], blob[24:]
    return nb.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, None, nonce, key)


def load_key(path):
    """The signing key of a device key file: one PEM block, sealed or plain."""
    with open(path) as f:
        text = f.read()
    m = re.search(r"-----BEGIN ([A-Z0-9 ]+)-----\n(.*?)-----END \1-----", text, re.S)
    if m is None:
        raise ValueError("no PEM block in " + path)
    body = base64.b64decode("".join(m.group(2).split()))
    if m.group(1) == "KESTAVINE REMOTE ED25519 PRIVATE KEY DPAPI":
        seed = unseal(body)
    elif m.group(1) == "KESTAVINE REMOTE ED25519 PRIVATE KEY":
        seed = body
    else:
        raise ValueError("unknown key file type " + m.group(1))
    return SigningKey(seed)


def signed_sdp(kind, session, sdp):
    return f"kestavine-remote/sdp/v1:{kind}:{session}:{sdp}".encode()


class Broker:
    """A broker connection as a master: login by signed challenge, requests matched by "ref",
    relayed signals in a queue."""

    def __init__(self, ws):
        self.ws = ws
        self.refs = 0
        self.pending = {}
        self.signals = asyncio.Queue()
        self.reader = None

    @classmethod
    async def login(cls, url, key, name):
        ws = await websockets.connect(url)
        challenge = json.loads(await asyncio.wait_for(ws.recv(), GUARD))
        assert challenge["type"] == "challenge", challenge
        message = b"kestavine-remote/hello/v1:" + challenge["nonce"].encode()
        await ws.send(json.dumps({
            "type": "hello",
            "public_key": b64url(bytes(key.verify_key)),
            "signature": b64url(key.sign(message).signature),
            "role": "master",
            "name": name,
            "version": 1,
        }))
        welcome = json.loads(await asyncio.wait_for(ws.recv(), GUARD))
        assert welcome["type"] == "welcome", welcome
        assert welcome["device_id"] == device_id(bytes(key.verify_key)), welcome
        broker = cls(ws)
        broker.ice_servers = welcome.get("ice_servers") or []
        broker.reader = asyncio.create_task(broker._read())
        return broker

    async def _read(self):
        async for text in self.ws:
            m = json.loads(text)
            if m["type"] == "signal":
                self.signals.put_nowait(m)
            elif m.get("ref") in self.pending:
                self.pending.pop(m["ref"]).set_result(m)

    async def send(self, to, payload):
        """Relays the payload to device `to`; returns once the broker acknowledged it."""
        self.refs += 1
        ref = str(self.refs)
        reply = asyncio.get_running_loop().create_future()
        self.pending[ref] = reply
        await self.ws.send(json.dumps({"type": "signal", "ref": ref, "to": to,
                                       "payload": payload}))
        m = await asyncio.wait_for(reply, GUARD)
        assert m["type"] == "ack", m

    async def close(self):
        await self.ws.close(1000, "bye")
        await self.reader


class AiortcMasterSession(Sandbox, unittest.TestCase):

    def setUp(self):
        self.sandbox("kr-aiortc-", KR_ICE_LOOPBACK="1")

    def run_program(self, *args):
        p = self.start(*args)
        status = p.wait()
        self.assertEqual(status, 0, p.shown)
        return p.shown

    def pair(self, url, master_dir):
        """Pairs our own master program with the host, as the owner does at the PC."""
        pair = self.start(HOST, "pair")
        code = pair.wait_for(r"Pairing code:  ([2-9A-Z]{4}-[2-9A-Z]{4})\n")
        self.assertIsNotNone(code, pair.shown)
        master = self.start(MASTER, "pair", self.host_id, "-code", code.group(1), "-broker", url,
                            "-dir", master_dir, "-name", "Aiortc")
        self.assertIsNotNone(pair.wait_for(r"\[y/N\] "), pair.shown + master.shown)
        pair.type("y\n")
        self.assertEqual(pair.wait(), 0, pair.shown)
        self.assertEqual(master.wait(), 0, master.shown)

    def start_host(self, *engine):
        """Starts the broker and the host (on `engine`), pairs our master program with it and
        returns the host, the broker's URL, the master's key and the host's key."""
        broker = self.start(BROKER, "-listen", "127.0.0.1:0")
        addr = broker.wait_for(r"msg=listening addr=(127\.0\.0\.1:\d+)")
        self.assertIsNotNone(addr, broker.shown)
        url = f"ws://{addr.group(1)}/ws"
        host = self.start(HOST, "run", "-broker", url, "-name", "Bureau", *engine)
        online = host.wait_for(r'msg=online id="(\d{3} \d{3} \d{3})"')
        self.assertIsNotNone(online, host.shown)
        self.host_id = online.group(1).replace(" ", "")

        master_dir = os.path.join(self.dir, "master")
        self.pair(url, master_dir)
        key = load_key(os.path.join(master_dir, "master.key"))
        with open(os.path.join(master_dir, "hosts.json")) as f:
            host_key = VerifyKey(unb64url(json.load(f)["hosts"][self.host_id]["key"]))
        return host, url, key, host_key

    def run_scenario(self, host, url, key, host_key, scenario):
        """Holds a session from the aiortc master, runs `scenario` in it, and has the owner
        disconnect it at the end."""
        try:
            asyncio.run(self.session(url, key, host_key, scenario))
        except BaseException:
            print(host.shown, file=sys.stderr)
            raise
        self.assertIsNotNone(host.wait_for(r'msg="session ended"'), host.shown)
        host.proc.send_signal(signal.SIGTERM)
        self.assertEqual(host.wait(), 0, host.shown)

    def test_session_from_offer_to_bye(self):
        self.run_scenario(*self.start_host("-engine", "test"), self.engine_scenario)

    async def engine_scenario(self, s):
        self.assertEqual((s.info["engine"], s.info["w"], s.info["h"]), ("test", 1280, 720),
                         s.info)
        self.assertTrue(s.info["files"], s.info)

        # A few decoded pictures of the whole screen.
        first, frame = await s.next_frame()
        print(f"first decoded picture {1000 * (first - s.offered):.0f} ms after the offer was "
              "sent", file=sys.stderr)
        self.assertEqual((frame.width, frame.height), (1280, 720))
        for _ in range(4):
            _, frame = await s.next_frame()
            self.assertEqual((frame.width, frame.height), (1280, 720))

        # A quality change restarts the video; the pictures go on after it.
        s.control.send(json.dumps({"t": "quality", "mode": "speed"}))
        info = await s.next_message("info")
        self.assertEqual((info["mode"], info["kbps"]), ("speed", 2500), info)
        while not s.frames.empty():
            s.frames.get_nowait()
        for _ in range(5):
            _, frame = await s.next_frame()
            self.assertEqual((frame.width, frame.height), (1280, 720))

    def test_the_real_screen_over_x11(self):
        """The host on a virtual X server: the master sees its picture, moves its pointer and
        shares its clipboard."""
        self.env["DISPLAY"] = self.start_xvfb()
        # A known colour, away from any window: BT.601 video range Y 93, Cb 100, Cr 192.
        subprocess.run(["xsetroot", "-solid", "#c03020"], env=self.env, check=True)
        self.run_scenario(*self.start_host(), self.x11_scenario)

    def start_xvfb(self):
        """A virtual X server of this test's own; its display name. It keeps what clients set
        after they leave (-noreset)."""
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x720x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=[write],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        self.assertTrue(number, "Xvfb did not start")
        self.addCleanup(lambda: (xvfb.kill(), xvfb.wait()))
        return ":" + number

    async def x11_scenario(self, s):
        self.assertEqual((s.info["engine"], s.info["w"], s.info["h"]), ("x11", 1280, 720),
                         s.info)

        # The picture shows the screen's colour (sampled away from the pointer in the middle).
        _, frame = await s.next_frame()
        self.assertEqual((frame.width, frame.height), (1280, 720))
        y, u, v = (plane_median(frame.planes[i], x0, y0) for i, (x0, y0) in
                   enumerate([(200, 100), (100, 50), (100, 50)]))
        for got, want in ((y, 93), (u, 100), (v, 192)):
            self.assertLessEqual(abs(got - want), 6, (y, u, v))

        # The pointer goes where the master puts it.
        s.control.send(json.dumps({"t": "mm", "x": 0.25, "y": 0.5}))
        await self.until(lambda: self.x("xdotool", "getmouselocation", "--shell").startswith(
            "X=319\nY=359\n"), "the pointer did not move")

        # The clipboard both ways.
        s.control.send(json.dumps({"t": "clip", "text": "from the master ✓"}))
        await self.until(lambda: self.x("xclip", "-o", "-selection", "clipboard")
                         == "from the master ✓", "the PC's clipboard did not change")
        subprocess.Popen(["xclip", "-i", "-selection", "clipboard"], env=self.env,
                         stdin=subprocess.PIPE, stderr=subprocess.DEVNULL).communicate(
                             "from the PC".encode())
        clip = await s.next_message("clip")
        self.assertEqual(clip["text"], "from the PC")

    def x(self, *args):
        """What an X client prints on this test's display."""
        return subprocess.run(args, env=self.env, capture_output=True, text=True,
                              timeout=GUARD).stdout

    async def until(self, condition, what):
        """Waits until condition() holds, checking it as the session runs."""
        deadline = time.monotonic() + GUARD
        while not condition():
            self.assertLess(time.monotonic(), deadline, what)
            await asyncio.sleep(0.05)

    async def session(self, url, key, host_key, scenario):
        broker = await Broker.login(url, key, "Aiortc")
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        try:
            await self.run_session(broker, pc, key, host_key, scenario)
        finally:
            await pc.close()
            await broker.close()

    async def run_session(self, broker, pc, key, host_key, scenario):
        video = pc.addTransceiver("video", direction="recvonly")
        video.setCodecPreferences([c for c in RTCRtpReceiver.getCapabilities("video").codecs
                                   if c.mimeType == "video/H264"])
        control = pc.createDataChannel("control")
        files = pc.createDataChannel("files")
        control_open, files_open = asyncio.Event(), asyncio.Event()
        control.on("open", control_open.set)
        files.on("open", files_open.set)
        messages = asyncio.Queue()
        control.on("message", lambda text: messages.put_nowait(json.loads(text)))
        frames = asyncio.Queue()

        async def decode(track):
            try:
                while True:
                    frame = await track.recv()
                    frames.put_nowait((time.monotonic(), frame))
            except MediaStreamError:
                pass  # the track ended with the connection

        decoders = []
        pc.on("track", lambda track: decoders.append(asyncio.create_task(decode(track))))

        async def next_message(want):
            """The next control message of type `want`; others on the way are skipped."""
            while True:
                m = await asyncio.wait_for(messages.get(), GUARD)
                if m["t"] == want:
                    return m

        # aiortc gathers every candidate inside setLocalDescription: nothing trickles.
        await pc.setLocalDescription(await pc.createOffer())
        self.assertIn("a=group:BUNDLE 0 1", pc.localDescription.sdp)
        # As aiortc makes it: each bundled section with ICE credentials of its own.
        offer_sdp = pc.localDescription.sdp
        self.assertIn("a=candidate:", offer_sdp)
        self.assertIn("H264", offer_sdp)
        session = os.urandom(16).hex()
        signature = key.sign(signed_sdp("offer", session, offer_sdp)).signature
        offered = time.monotonic()
        await broker.send(self.host_id, {"kind": "offer", "session": session, "sdp": offer_sdp,
                                         "sig": base64.b64encode(signature).decode()})

        while True:
            signal_ = await asyncio.wait_for(broker.signals.get(), GUARD)
            answer = signal_["payload"]
            if signal_["from"] == self.host_id and answer.get("session") == session:
                break
        self.assertEqual(answer["kind"], "answer", answer)
        answer_sig = base64.b64decode(answer["sig"])
        self.assertEqual(len(answer_sig), 64)
        try:
            host_key.verify(signed_sdp("answer", session, answer["sdp"]), answer_sig)
        except BadSignatureError:
            self.fail("the answer is not signed by the paired host")
        with self.assertRaises(BadSignatureError):
            host_key.verify(signed_sdp("answer", session + "0", answer["sdp"]), answer_sig)
        self.assertIn("a=group:BUNDLE 0 1", answer["sdp"])
        await pc.setRemoteDescription(RTCSessionDescription(answer["sdp"], "answer"))

        await asyncio.wait_for(control_open.wait(), GUARD)
        await asyncio.wait_for(files_open.wait(), GUARD)
        info = await next_message("info")

        async def next_frame():
            return await asyncio.wait_for(frames.get(), GUARD)

        await scenario(Session(control=control, info=info, offered=offered, frames=frames,
                               next_frame=next_frame, next_message=next_message))

        # The owner ends the session at the PC.
        disconnect = await asyncio.create_subprocess_exec(
            HOST, "disconnect", env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out, _ = await asyncio.wait_for(disconnect.communicate(), GUARD)
        self.assertEqual(disconnect.returncode, 0, out)
        bye = await next_message("bye")
        self.assertEqual(bye, {"t": "bye", "reason": "local"})
        for task in decoders:
            task.cancel()


class Session(types.SimpleNamespace):
    """What a scenario works with: the "control" channel, the first "info", when the offer
    left, the decoded pictures and the functions that wait for the next picture or message."""


def plane_median(plane, x0, y0, size=16):
    """The median sample of a size × size block at (x0, y0) of a decoded picture's plane."""
    data = bytes(plane)
    samples = sorted(data[(y0 + row) * plane.line_size + x0 + col]
                     for row in range(size) for col in range(size))
    return samples[len(samples) // 2]


if __name__ == "__main__":
    BROKER, HOST, MASTER = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1])
