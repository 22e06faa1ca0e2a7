#!/usr/bin/python3
"""How fast and how well a session starts and runs, for the project's master and for Chromium.

The real broker and the real host on a 1920x1080 virtual X server (x11 engine, a still screen),
and a master that offers a session, waits for its first decoded picture and has the owner
disconnect it; the next session starts once the host has ended the last one. "cold" is the
first session after the host started, "warm" the later ones; the host is restarted for each
cold figure. The project's master reports the time itself ("first picture after N ms");
Chromium's page notes when getStats first counts a decoded picture (looked for every 10 ms).

Then one Chromium session: the host's and the agent's CPU and RSS over 10 s on the still screen,
the time from a change of the screen (xsetroot paints the root window) to the first picture
Chromium decodes showing it (glass to glass; its page samples the centre of each decoded
picture), and CPU and RSS again with a picture that changes all the time (ico).

Then, with ico still running, Chromium's sessions through the lossy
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
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "support"))
from chromium_master import ChromiumMasterCase  # noqa: E402
from program import GUARD, Sandbox  # noqa: E402
from remote_master import PairedHostCase  # noqa: E402

STARTS = SESSIONS = None  # host starts per master, sessions per host start
WINDOW = None  # seconds of video per loss figure
FLIPS = 30  # screen changes timed glass to glass
USAGE_WINDOW = 10  # seconds per CPU and memory figure
LOSSES = (0, 0.02, 0.05, 0.10)

# Notes when the picture first shows a colour, looking at each decoded picture.
COLOUR_JS = r"""
master.expect = (rgb) => {
  const track = document.querySelector('video').srcObject.getVideoTracks()[0].clone();
  const reader = new MediaStreamTrackProcessor({track}).readable.getReader();
  master.seen = (async () => {
    for (;;) {
      const {value: frame} = await reader.read();
      // Two by two pixels near the top left corner, away from the session's banner: four Y then
      // U and V, in I420 as in NV12.
      const yuv = new Uint8Array(6);
      const x = (frame.codedWidth >> 3) & ~1, y = (frame.codedHeight >> 3) & ~1;
      await frame.copyTo(yuv, {rect: {x, y, width: 2, height: 2}});
      frame.close();
      const [l, u, v] = [1.164 * (yuv[0] - 16), yuv[4] - 128, yuv[5] - 128];  // BT.601
      const seen = [l + 1.596 * v, l - 0.813 * v - 0.391 * u, l + 2.018 * u];
      if (rgb.every((c, i) => Math.abs(c - seen[i]) < 24)) {
        const now = Date.now();
        reader.cancel();
        track.stop();
        return now;
      }
    }
  })();
};
"""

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

        s = await self.connect(self.tab, self.broker, self.key, self.host_key)
        await s.tab.js("master.firstPicture")
        usage = {"still": await self.usage()}
        glass = await glass_to_glass(s.tab, self.env)
        self.start("ico", "-r", "-faces", "-size", "600x600", "-sleep", "0.02")
        usage["changing"] = await self.usage()
        await self.disconnect()
        self.assertEqual((await s.tab.js("master.next('bye')"))["t"], "bye")
        await self.session_ended()
        print_glass_table(glass, "Chromium")
        print_usage_table(usage)

        under_loss = {}
        for loss in LOSSES:
            under_loss[loss] = await self.lossy_session(loss)
            await self.session_ended()
        print_loss_table(under_loss)

    async def usage(self):
        """CPU (share of one core) and RSS (MiB) of the host and of its agent over USAGE_WINDOW
        seconds."""
        host = self.host.proc.pid
        agents = [pid for pid in children(host) if arguments(pid)[1:2] == ["agent"]]
        self.assertEqual(len(agents), 1, "the host should have one agent in a session")
        pids = {"host": host, "agent": agents[0]}
        before = {name: cpu_ticks(pid) for name, pid in pids.items()}
        start = time.monotonic()
        await asyncio.sleep(USAGE_WINDOW)
        elapsed = time.monotonic() - start
        hz = os.sysconf("SC_CLK_TCK")
        return {name: ((cpu_ticks(pid) - before[name]) / hz / elapsed, rss_mib(pid))
                for name, pid in pids.items()}

    async def restart_host(self):
        self.assertEqual(await asyncio.to_thread(self.host.stop), 0, self.host.shown)
        self.host = await asyncio.to_thread(self.run_host, self.url)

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


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found += [int(c) for c in f.read().split()]
    return found


def arguments(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().decode().split("\0")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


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


async def glass_to_glass(tab, env):
    """Paints the root window of the X server in env a new colour FLIPS times; for each, the time
    from just before the paint until the master in tab decodes a picture showing it, in ms."""
    await tab.js(COLOUR_JS)
    times = []
    for i in range(FLIPS):
        rgb = (0x20, 0x90, 0xd0) if i % 2 == 0 else (0xc0, 0x30, 0x20)
        await tab.js(f"master.expect({list(rgb)})")
        start = time.time() * 1000
        subprocess.run(["xsetroot", "-solid", "#%02x%02x%02x" % rgb], env=env, check=True)
        times.append(await tab.js("master.seen") - start)
    return times


def print_glass_table(times, master):
    print(f"\nscreen change → decoded picture at {master} (glass to glass), {len(times)} changes, "
          "ms")
    print(f"{'p50':>5} {'p95':>5} {'max':>5}   all")
    print(f"{percentile(times, 0.5):5.0f} {percentile(times, 0.95):5.0f} {max(times):5.0f}   "
          f"{' '.join('%.0f' % t for t in times)}")


def print_usage_table(usage):
    print(f"\nCPU (share of one core) and RSS during a Chromium session, {USAGE_WINDOW} s each")
    print(f"{'screen':10} {'host CPU':>9} {'host MiB':>9} {'agent CPU':>10} {'agent MiB':>10}")
    for screen, u in usage.items():
        (host_cpu, host_rss), (agent_cpu, agent_rss) = u["host"], u["agent"]
        print(f"{screen:10} {host_cpu:9.1%} {host_rss:9.0f} {agent_cpu:10.1%} {agent_rss:10.0f}")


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
