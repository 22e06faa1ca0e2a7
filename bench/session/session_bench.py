#!/usr/bin/python3
"""Offer → first decoded picture at the master, for the project's master and for Chromium.

The real broker and the real host on a 1920x1080 virtual X server (x11 engine, a still screen),
and a master that offers a session, waits for its first decoded picture and has the owner
disconnect it; the next session starts once the host has ended the last one. "cold" is the
first session after the host started, "warm" the later ones; the host is restarted for each
cold figure. The project's master reports the time itself ("first picture after N ms");
Chromium's page notes when getStats first counts a decoded picture (looked for every 10 ms).

Then, with a picture that changes all the time (ico), Chromium's sessions through the lossy
relay at 0, 2, 5 and 10 % loss each way: the pictures decoded over 20 s (also as a share of
those at 0 %), the longest time without a new picture (getStats read every 50 ms), and what the
master reported (freezes, packets lost, NACKs, packets resent, key-frame requests, key frames).
The project's master makes its own offer, whose candidates the bench cannot move to the relay,
so it has no loss figures.
Prints figures only.

Gathering ICE candidates, it must run in a network namespace of its own where loopback is the
only interface (the target session_bench does so).

usage: session_bench.py BROKER HOST MASTER [-starts N] [-sessions N] [-window S]
"""

import argparse
import asyncio
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "support"))
from chromium_master import ChromiumMasterCase  # noqa: E402
from program import GUARD, Sandbox  # noqa: E402
from remote_master import PairedHostCase  # noqa: E402

STARTS = SESSIONS = None  # host starts per master, sessions per host start
WINDOW = None  # seconds of video per loss figure
LOSSES = (0, 0.02, 0.05, 0.10)

# Watches the video for ms: the pictures decoded and the longest time without a new one.
WATCH_JS = r"""
master.watch = async (ms) => {
  const [first] = await master.video();
  let last = first, lastNew = performance.now(), still = 0;
  const end = lastNew + ms;
  while (performance.now() < end) {
    await new Promise((r) => setTimeout(r, 50));
    const [v] = await master.video();
    const now = performance.now();
    if (v.framesDecoded > last.framesDecoded) lastNew = now;
    still = Math.max(still, now - lastNew);
    last = v;
  }
  const delta = (k) => (last[k] || 0) - (first[k] || 0);
  return {decoded: delta('framesDecoded'), still, lost: delta('packetsLost'),
          nacks: delta('nackCount'), plis: delta('pliCount'), firs: delta('firCount'),
          resent: delta('retransmittedPacketsReceived'), keys: delta('keyFramesDecoded'),
          freezes: delta('freezeCount')};
};
"""


class SessionBench(ChromiumMasterCase, PairedHostCase, Sandbox, unittest.IsolatedAsyncioTestCase):
    """Not a test: unittest gives the programs' clean-up and the checks that each step worked."""

    MASTER_NAME = "Bench"

    def setUp(self):
        self.sandbox("kr-bench-", KR_ICE_LOOPBACK="1")

    async def measure(self):
        self.env["DISPLAY"] = self.start_xvfb("1920x1080")
        subprocess.run(["xsetroot", "-solid", "#c03020"], env=self.env, check=True)
        self.host, self.url, self.key, self.host_key = await asyncio.to_thread(self.start_host)
        self.tab = await self.open_browser()
        figures = {}
        self.broker = None  # Chromium's; logged in once the project's master is done
        for name, session in (("project", self.project_session),
                              ("chromium", self.chromium_session)):
            cold, warm = [], []
            for _ in range(STARTS):
                await self.restart_host()
                for i in range(SESSIONS):
                    (warm if i else cold).append(await session())
                    await self.session_ended()
            figures[name] = cold, warm
        print_table(figures)

        self.start("ico", "-r", "-faces", "-size", "600x600", "-sleep", "0.02")
        under_loss = {}
        for loss in LOSSES:
            under_loss[loss] = await self.lossy_session(loss)
            await self.session_ended()
        print_loss_table(under_loss)

    async def restart_host(self):
        self.assertEqual(await asyncio.to_thread(self.host.stop), 0, self.host.shown)
        self.host = await asyncio.to_thread(self.run_host, self.url)

    async def session_ended(self):
        """Waits until the host holds no session: it logs "session ended" before it lets go of
        the session's place, so its status tells (asked every 20 ms)."""
        while True:
            status = await asyncio.create_subprocess_exec(
                self.HOST, "status", env=self.env, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT)
            out, _ = await asyncio.wait_for(status.communicate(), GUARD)
            self.assertEqual(status.returncode, 0, out)
            if b"\nSession with " not in out:
                return
            await asyncio.sleep(0.02)

    async def project_session(self):
        master = self.start(self.MASTER, "connect", self.host_id, "-broker", self.url,
                            "-dir", self.master_dir(), "-name", self.MASTER_NAME, "-loopback")
        first = await asyncio.to_thread(master.wait_for, r"first picture after (\d+) ms\n")
        self.assertIsNotNone(first, master.shown + self.host.shown)
        await self.disconnect()
        self.assertEqual(await asyncio.to_thread(master.wait), 0, master.shown)
        return int(first[1])

    async def chromium_session(self):
        self.broker = self.broker or await self.login(self.url, self.key)
        s = await self.connect(self.tab, self.broker, self.key, self.host_key)
        first = await s.tab.js("master.firstPicture")
        await self.disconnect()
        self.assertEqual((await s.tab.js("master.next('bye')"))["t"], "bye")
        return first - 1000 * s.offered


    async def lossy_session(self, loss):
        """Watches a session's video for WINDOW seconds once the relay loses `loss` of the
        packets (from the first decoded picture on)."""
        s = await self.connect(self.tab, self.broker, self.key, self.host_key)
        await s.tab.js("master.firstPicture")
        s.relay.loss = loss
        await s.tab.js(WATCH_JS)
        watched = await s.tab.js(f"master.watch({WINDOW * 1000})")
        s.relay.loss = 0
        await self.disconnect()
        self.assertEqual((await s.tab.js("master.next('bye')"))["t"], "bye")
        return watched


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def print_table(figures):
    print("\noffer → first decoded picture at the master, ms (1920x1080 x11 screen, loopback)")
    print(f"{'master':10} {'cold p50':>9} {'warm p50':>9} {'warm p95':>9}   all (cold | warm)")
    for name, (cold, warm) in figures.items():
        print(f"{name:10} {percentile(cold, 0.5):9.0f} {percentile(warm, 0.5):9.0f} "
              f"{percentile(warm, 0.95):9.0f}   {' '.join('%.0f' % v for v in cold)} | "
              f"{' '.join('%.0f' % v for v in warm)}")


def print_loss_table(under_loss):
    print(f"\nChromium, changing screen, {WINDOW} s per line, loss each way through the relay")
    print(f"{'loss':>5} {'decoded':>8} {'of 0 %':>7} {'longest still ms':>17} {'freezes':>8} "
          f"{'lost':>6} {'NACKs':>6} {'resent':>7} {'PLIs':>5} {'FIRs':>5} {'key frames':>11}")
    reference = under_loss[0]["decoded"] or 1
    for loss, w in under_loss.items():
        print(f"{loss:5.0%} {w['decoded']:8} {w['decoded'] / reference:7.0%} {w['still']:17.0f} "
              f"{w['freezes']:8} {w['lost']:6} {w['nacks']:6} {w['resent']:7} {w['plis']:5} "
              f"{w['firs']:5} {w['keys']:11}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("programs", nargs=3, metavar="BROKER HOST MASTER")
    parser.add_argument("-starts", type=int, default=3, help="host starts per master")
    parser.add_argument("-sessions", type=int, default=5, help="sessions per host start")
    parser.add_argument("-window", type=int, default=20, help="seconds of video per loss figure")
    args = parser.parse_args()
    PairedHostCase.BROKER, PairedHostCase.HOST, PairedHostCase.MASTER = args.programs
    STARTS, SESSIONS, WINDOW = args.starts, args.sessions, args.window
    result = unittest.TextTestRunner(verbosity=0).run(SessionBench("measure"))
    sys.exit(0 if result.wasSuccessful() else 1)
