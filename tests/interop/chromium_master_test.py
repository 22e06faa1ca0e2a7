#!/usr/bin/python3
"""Sessions between the real host and a master whose WebRTC stack is Chromium's.

Headless Chromium (Debian's `chromium`), driven over the DevTools protocol, holds the
RTCPeerConnection in a page and reads the video's statistics (getStats); the test holds the
master's identity and signalling: it logs in to the real broker as a master paired with the
host, signs the page's offer and checks the host's signed answer before the page takes it.
Every packet goes through a lossy relay, which a test can make lose packets (see
../support/chromium_master.py).

Gathering ICE candidates, it must run in a network namespace of its own where loopback is the
only interface (see CMakeLists.txt).

usage: chromium_master_test.py BROKER HOST MASTER [TEST...]  (the three programs)
"""

import asyncio
import os
import signal
import subprocess
import sys
import time
import unittest

# The helpers shared by the end-to-end scripts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from chromium_master import ChromiumMasterCase  # noqa: E402
from program import GUARD, Sandbox, child_of  # noqa: E402
from remote_master import PairedHostCase  # noqa: E402


class ChromiumMasterSession(ChromiumMasterCase, PairedHostCase, Sandbox,
                            unittest.IsolatedAsyncioTestCase):

    MASTER_NAME = "Chromium"

    def setUp(self):
        self.sandbox("kr-chromium-", KR_ICE_LOOPBACK="1")

    async def open_session(self, *engine):
        """Starts the host on `engine`, and a session from the page to it."""
        host, url, key, host_key = await asyncio.to_thread(self.start_host, *engine)
        tab = await self.open_browser()
        try:
            s = await self.connect(tab, await self.login(url, key), key, host_key)
        except BaseException:
            print(host.shown, file=sys.stderr)
            raise
        s.host = host
        return s

    async def end_session(self, s):
        """The owner disconnects the session at the PC; then the host stops."""
        await self.disconnect()
        self.assertEqual(await s.tab.js("master.next('bye')"), {"t": "bye", "reason": "local"})
        self.assertIsNotNone(s.host.wait_for(r'msg="session ended"'), s.host.shown)
        s.host.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.host.wait(), 0, s.host.shown)

    async def video_until(self, s, condition, what):
        """The video's statistics (the stream's, there must be one) once condition(stats) holds;
        they are read every 100 ms."""
        deadline = time.monotonic() + GUARD
        while True:
            streams = await s.tab.js("master.video()")
            self.assertLessEqual(len(streams), 1, streams)
            if streams and condition(streams[0]):
                return streams[0]
            if time.monotonic() > deadline:
                print(s.host.shown, file=sys.stderr)
                self.fail(f"{what}: {streams}")
            await asyncio.sleep(0.1)

    async def more_pictures(self, s, count):
        """Waits for `count` more decoded pictures; the video's statistics then."""
        before = (await self.video_until(s, lambda v: True, "no video"))["framesDecoded"]
        return await self.video_until(s, lambda v: v["framesDecoded"] >= before + count,
                                      f"fewer than {count} more pictures")

    async def test_the_session_shows_decoded_pictures(self):
        s = await self.open_session("-engine", "test")
        self.assertEqual((s.info["engine"], s.info["w"], s.info["h"]), ("test", 1280, 720),
                         s.info)
        video = await self.video_until(s, lambda v: v.get("framesDecoded", 0) >= 10,
                                       "no 10 decoded pictures")
        self.assertEqual((video["frameWidth"], video["frameHeight"]), (1280, 720))
        self.assertGreater(s.relay.carried, 0)
        await self.end_session(s)

    async def test_one_stream_across_quality_changes(self):
        """A quality change restarts the video producer; the master sees the same RTP stream
        go on."""
        s = await self.open_session("-engine", "test")
        ssrc = (await self.more_pictures(s, 5))["ssrc"]
        for mode, kbps in (("speed", 2500), ("quality", 12000), ("auto", 6000)):
            with self.subTest(mode=mode):
                await s.tab.js(f"master.send({{t: 'quality', mode: '{mode}'}})")
                info = await s.tab.js("master.next('info')")
                self.assertEqual((info["mode"], info["kbps"]), (mode, kbps), info)
                video = await self.more_pictures(s, 10)
                self.assertEqual(video["ssrc"], ssrc)
                self.assertEqual((video["frameWidth"], video["frameHeight"]), (1280, 720))
        await self.end_session(s)

    async def test_the_bitrate_goes_down_under_loss(self):
        s = await self.open_session("-engine", "test")
        start = s.info["kbps"]
        ssrc = (await self.more_pictures(s, 5))["ssrc"]
        s.relay.loss = 0.10
        while True:
            info = await s.tab.js("master.next('info')")
            if info["kbps"] < start:
                break
        self.assertEqual(info["kbps"], start * 7 // 10, info)
        self.assertEqual(info["mode"], "auto")
        logged = s.host.wait_for(r'msg="video bitrate" kbps=(\d+) loss=(\d+\.\d)%')
        self.assertIsNotNone(logged, s.host.shown)
        self.assertEqual(int(logged[1]), info["kbps"])
        self.assertGreater(float(logged[2]), 5.0, "the host measured the loss too low")
        # The restart at the new bitrate kept the stream (seen on a clean link again).
        s.relay.loss = 0
        self.assertEqual((await self.more_pictures(s, 5))["ssrc"], ssrc)
        await self.end_session(s)

    async def test_lost_packets_are_resent(self):
        s = await self.open_session("-engine", "test")
        await self.more_pictures(s, 5)
        s.relay.loss = 0.05
        await self.video_until(
            s, lambda v: v.get("nackCount", 0) >= 10 and
            v.get("retransmittedPacketsReceived", 0) >= 10, "no retransmitted packets")
        # With the lost packets resent, the pictures go on (about 3 s of them).
        await self.more_pictures(s, 100)
        s.relay.loss = 0
        await self.end_session(s)

    async def test_a_clip_larger_than_the_master_takes_is_not_sent(self):
        """The PC's clipboard on a virtual X server: a text whose "clip" message would be
        larger than the master's a=max-message-size is not sent, and the channel goes on."""
        self.env["DISPLAY"] = self.start_xvfb()
        s = await self.open_session()
        self.assertEqual(s.info["engine"], "x11", s.info)
        self.assertTrue(s.info["clipboard"], s.info)
        # The longest text that the PC's clipboard passes on (as long as Chromium's limit), whose
        # message is a little longer; and one of two thirds of it that JSON escaping doubles.
        for name, text in (("long", "x" * s.limit), ("escaped", '"\\' * (s.limit // 3))):
            with self.subTest(text=name):
                before = s.host.shown.count("control message too large for the master")
                self.set_clipboard(text)
                # The warning after the `before` earlier ones.
                warned = s.host.wait_for(
                    r'(?s)(?:too large for the master.*?){%d}level=WARN msg="control message too '
                    r'large for the master" type=clip size=(\d+) limit=(\d+)' % before)
                self.assertIsNotNone(warned, s.host.shown)
                self.assertGreater(int(warned[1]), s.limit)
                self.assertEqual(int(warned[2]), s.limit)
                self.set_clipboard("from the PC, " + name)
                clip = await s.tab.js("master.next('clip')")
                self.assertEqual(clip["text"], "from the PC, " + name)
        await self.end_session(s)

    async def test_the_master_hears_at_once_when_the_desktop_ends(self):
        """The desktop agent is killed mid-session: the host ends the session and closes the
        channels, which the page sees while its ICE connection still stands (before, it learned
        of the end only when ICE gave up half a minute later)."""
        self.env["DISPLAY"] = self.start_xvfb()
        s = await self.open_session()
        self.assertEqual(s.info["engine"], "x11", s.info)
        await self.more_pictures(s, 5)
        os.kill(child_of(s.host.proc.pid, b"agent"), signal.SIGKILL)
        self.assertIn(await s.tab.js("master.closed"), ("connected", "completed"))
        self.assertIsNotNone(s.host.wait_for(r'msg="session ended"'), s.host.shown)
        s.host.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.host.wait(), 0, s.host.shown)

    def set_clipboard(self, text):
        """The PC's clipboard takes text, as from an application (xclip stays as its owner)."""
        subprocess.Popen(["xclip", "-i", "-selection", "clipboard"], env=self.env,
                         stdin=subprocess.PIPE, stderr=subprocess.DEVNULL).communicate(
                             text.encode(), timeout=GUARD)


if __name__ == "__main__":
    PairedHostCase.BROKER, PairedHostCase.HOST, PairedHostCase.MASTER = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)  # then test names, if any
