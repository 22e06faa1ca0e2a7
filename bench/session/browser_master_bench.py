#!/usr/bin/python3
"""How fast the browser master's sessions start and how late its picture is.

The real broker serving the browser master's page, the real host on a 1920x1080 virtual X server
(x11 engine, a still screen) and the page in headless Chromium, paired by the host's password as
a person would pair it. For each session: the time from pressing Connect (the page then makes,
signs and sends its offer) to the first picture the page shows; then Disconnect, and the next
session once the host has let go of the last one. "cold" is the first session after the host
started, "warm" the later ones; the host is restarted for each cold figure, the page stays.

Then, in one session, the time from a change of the screen (xsetroot paints the root window) to
the first picture the page decodes showing it (glass to glass).
Prints figures only.

Gathering ICE candidates, it must run in a network namespace of its own where loopback is the
only interface (the target browser_master_bench does so).

usage: browser_master_bench.py BROKER HOST SCREENSHOT_DIR [-starts N] [-sessions N]
"""

import argparse
import asyncio
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "support"))
from browser_master import BrowserMasterCase  # noqa: E402
from program import Sandbox  # noqa: E402
from remote_master import HostOwner, VirtualScreen  # noqa: E402
from session_bench import glass_to_glass, percentile, print_glass_table  # noqa: E402

STARTS = SESSIONS = None  # host starts, sessions per host start
PASSWORD = "bench password 1"

# Presses Connect; resolves with the ms until the picture presents its first frame. The session
# view, with its picture, is made as Connect is pressed.
CONNECT_JS = """new Promise((shown) => {
  const pressed = performance.now();
  document.querySelector('.pc .connect').click();
  document.querySelector('#picture').requestVideoFrameCallback(
    () => shown(performance.now() - pressed));
})"""


class BrowserMasterBench(BrowserMasterCase, HostOwner, VirtualScreen, Sandbox,
                         unittest.IsolatedAsyncioTestCase):
    """Not a test: unittest gives the programs' clean-up and the checks that each step worked."""

    def setUp(self):
        self.sandbox("kr-browser-bench-", KR_ICE_LOOPBACK="1")

    async def measure(self):
        self.env["DISPLAY"] = self.start_xvfb("1920x1080")
        subprocess.run(["xsetroot", "-solid", "#c03020"], env=self.env, check=True)
        url = self.start_host()
        self.set_password(PASSWORD)
        page = await self.open_page(url)
        await self.pair(page)

        cold, warm = [], []
        for start in range(STARTS):
            if start:
                self.assertEqual(await asyncio.to_thread(self.host.stop), 0, self.host.shown)
                self.run_host()
            for i in range(SESSIONS):
                (warm if i else cold).append(await page.js(CONNECT_JS))
                await page.click("#disconnect")
                await page.view("pcs")
                await self.session_ended()

        await page.click(".pc .connect")
        await page.wait_for("document.querySelector('#session').dataset.state === 'live'")
        # The colour watch reads the page's one video.
        self.assertEqual(await page.js("document.querySelectorAll('video').length"), 1)
        await page.js("window.master = {}")
        glass = await glass_to_glass(page, self.env)

        print("\nbrowser master: Connect pressed → first picture shown, ms "
              "(1920x1080 x11 screen, loopback)")
        print(f"{'cold p50':>9} {'warm p50':>9} {'warm p95':>9}   all (cold | warm)")
        print(f"{percentile(cold, 0.5):9.0f} {percentile(warm, 0.5):9.0f} "
              f"{percentile(warm, 0.95):9.0f}   {' '.join('%.0f' % v for v in cold)} | "
              f"{' '.join('%.0f' % v for v in warm)}")
        print_glass_table(glass, "the browser master")

    async def pair(self, page):
        """Names the browser and pairs it with the host by its password."""
        await page.view("welcome")
        await page.fill("#name", "Bench")
        await page.click("#welcome button[type=submit]")
        await page.view("pcs")
        await page.online()
        await page.click("#add-pc")
        await page.wait_for("document.querySelector('#pair-dialog').open")
        await page.fill("#pair-id", self.host_id)
        await page.click("#by-password")
        await page.fill("#pair-secret", PASSWORD)
        await page.click("#pair-go")
        state = "document.querySelector('#pair-dialog').dataset.state"
        await page.wait_for(f"{state} !== 'working'")
        self.assertEqual(await page.js(state), "paired", await page.text("#pair-dialog"))
        await page.click("#pair-close")
        await page.wait_for("document.querySelectorAll('.pc').length === 1")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("programs", nargs=2, metavar="BROKER HOST")
    parser.add_argument("shots", metavar="SCREENSHOT_DIR")
    parser.add_argument("-starts", type=int, default=3, help="host starts")
    parser.add_argument("-sessions", type=int, default=5, help="sessions per host start")
    args = parser.parse_args()
    BrowserMasterCase.BROKER, BrowserMasterCase.HOST = args.programs
    BrowserMasterCase.SHOTS = args.shots
    STARTS, SESSIONS = args.starts, args.sessions
    result = unittest.TextTestRunner(verbosity=0).run(BrowserMasterBench("measure"))
    sys.exit(0 if result.wasSuccessful() else 1)
