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
import json
import os
import signal
import subprocess
import sys
import time
import types
import unittest

import aioice.ice
from aiortc import (RTCConfiguration, RTCPeerConnection, RTCRtpReceiver,
                    RTCSessionDescription)
from aiortc.mediastreams import MediaStreamError

# The helpers shared by the end-to-end scripts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from program import GUARD, Sandbox, child_of  # noqa: E402
from remote_master import Broker, PairedHostCase  # noqa: E402

# aioice leaves 127.0.0.1 out of its host candidates; loopback is all this namespace has.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


class AiortcMasterSession(PairedHostCase, Sandbox, unittest.TestCase):

    MASTER_NAME = "Aiortc"

    def setUp(self):
        self.sandbox("kr-aiortc-", KR_ICE_LOOPBACK="1")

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

    def test_the_master_hears_at_once_when_the_desktop_ends(self):
        """The desktop agent is killed mid-session: the host ends the session and closes the
        channels, which aiortc reports while its ICE connection still stands."""
        self.env["DISPLAY"] = self.start_xvfb()
        self.host, *rest = self.start_host()
        self.run_scenario(self.host, *rest, self.agent_killed_scenario)

    async def agent_killed_scenario(self, s):
        await s.next_frame()
        os.kill(child_of(self.host.proc.pid, b"agent"), signal.SIGKILL)
        await asyncio.wait_for(s.control_closed.wait(), GUARD)
        self.assertEqual(s.ice_state(), "completed")
        return True  # ended without "bye"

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
        control_closed = asyncio.Event()
        control.on("open", control_open.set)
        control.on("close", control_closed.set)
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
        answer_sdp, offered = await self.exchange(broker, key, host_key, offer_sdp)
        self.assertIn("a=group:BUNDLE 0 1", answer_sdp)
        await pc.setRemoteDescription(RTCSessionDescription(answer_sdp, "answer"))

        await asyncio.wait_for(control_open.wait(), GUARD)
        await asyncio.wait_for(files_open.wait(), GUARD)
        info = await next_message("info")

        async def next_frame():
            return await asyncio.wait_for(frames.get(), GUARD)

        # A scenario returns True when the session ended by itself.
        ended = await scenario(Session(
            control=control, control_closed=control_closed, info=info, offered=offered,
            frames=frames, next_frame=next_frame, next_message=next_message,
            ice_state=lambda: pc.iceConnectionState))

        if not ended:
            await self.disconnect()
            bye = await next_message("bye")
            self.assertEqual(bye, {"t": "bye", "reason": "local"})
        for task in decoders:
            task.cancel()


class Session(types.SimpleNamespace):
    """What a scenario works with: the "control" channel and when it closed, the first "info",
    when the offer left, the decoded pictures, the functions that wait for the next picture or
    message, and the ICE connection's state."""


def plane_median(plane, x0, y0, size=16):
    """The median sample of a size × size block at (x0, y0) of a decoded picture's plane."""
    data = bytes(plane)
    samples = sorted(data[(y0 + row) * plane.line_size + x0 + col]
                     for row in range(size) for col in range(size))
    return samples[len(samples) // 2]


if __name__ == "__main__":
    PairedHostCase.BROKER, PairedHostCase.HOST, PairedHostCase.MASTER = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1])
