"""The browser master's page in headless Chromium, for end-to-end tests that use it as a person
would: the page from the real broker, its fields filled and its buttons pressed over the
DevTools protocol, and waits that end when the page shows what the test waits for.

`BrowserMasterCase` starts the broker and a host (for a unittest.TestCase that is also a
program.Sandbox) and opens the page in a browser of its own; each browser profile is one
master identity, kept in the page's IndexedDB. In a network namespace whose only interface is
loopback, the browser gathers a candidate for a session only with loopback allowed, local
addresses not hidden behind mDNS names and a media permission for the page's origin (the host
then needs KR_ICE_LOOPBACK=1).
"""

import base64
import json
import os

import devtools
from program import GUARD

# Resolves once fn() is true, looking again at every change of the page; fails after the guard.
WAIT_FOR = """
window.waitFor = (fn, what) => new Promise((resolve, reject) => {
  const look = () => { try { return fn(); } catch (e) { return false; } };
  if (look()) return resolve(true);
  const observer = new MutationObserver(() => {
    if (look()) { observer.disconnect(); clearTimeout(timer); resolve(true); }
  });
  observer.observe(document, {subtree: true, childList: true, characterData: true,
                              attributes: true});
  const timer = setTimeout(() => { observer.disconnect(); reject(new Error('timeout: ' + what)); },
                           %d);
});
""" % (GUARD * 1000)


class MasterPage(devtools.Tab):
    """The browser master's tab."""

    shots = None  # where screenshots go

    async def open(self, url):
        await super().open(url)
        await self.js(WAIT_FOR)

    async def wait_for(self, condition, what=None):
        await self.js(f"waitFor(() => {condition}, {json.dumps(what or condition)})")

    async def view(self, name):
        """Waits for a view of the page: "welcome", "pcs" or "session"."""
        await self.wait_for(f"document.body.dataset.view === {json.dumps(name)}")

    async def online(self):
        await self.wait_for("document.body.dataset.broker === 'online'")

    async def text(self, selector):
        return await self.js(f"document.querySelector({json.dumps(selector)}).textContent")

    async def texts(self, selector):
        return await self.js(f"[...document.querySelectorAll({json.dumps(selector)})]"
                             ".map((e) => e.textContent)")

    async def visible(self, selector):
        return await self.js(f"(() => {{ const e = document.querySelector({json.dumps(selector)});"
                             " return !!e && !e.closest('[hidden]'); })()")

    async def click(self, selector):
        await self.js(f"document.querySelector({json.dumps(selector)}).click()")

    async def fill(self, selector, value):
        """Types into a field as a person would: focus, then the value."""
        await self.js(f"(() => {{ const e = document.querySelector({json.dumps(selector)}); "
                      f"e.focus(); e.value = {json.dumps(value)}; }})()")

    async def screenshot(self, name):
        shot = await self.send("Page.captureScreenshot", format="png")
        path = os.path.join(self.shots, name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        return path


class BrowserMasterCase:
    """The broker, a host named "Bureau" on it, and the browser master's page. BROKER and HOST
    are the programs, SHOTS the directory for screenshots."""

    BROKER = HOST = SHOTS = None

    def start_host(self, *broker_options):
        """Starts the broker (with broker_options) and the host; the page's address, once the
        host is online."""
        self.broker = self.start(self.BROKER, "-listen", "127.0.0.1:0", *broker_options)
        addr = self.broker.wait_for(r"msg=listening addr=(127\.0\.0\.1:\d+)")
        self.assertIsNotNone(addr, self.broker.shown)
        self.broker_addr = addr.group(1)
        self.run_host()
        return f"http://{addr.group(1)}/"

    def run_host(self):
        """Starts the host on the broker; once it is online, its ID is host_id."""
        self.host = self.start(self.HOST, "run", "-broker", f"ws://{self.broker_addr}/ws",
                               "-name", "Bureau")
        online = self.host.wait_for(r'msg=online id="(\d{3} \d{3} \d{3})"')
        self.assertIsNotNone(online, self.host.shown)
        self.host_id = online.group(1)

    async def open_page(self, url, profile="chromium"):
        """A browser of the test's own on the page; its tab, with no script error allowed. Each
        profile is a browser of its own, a master identity of its own."""
        os.makedirs(self.SHOTS, exist_ok=True)
        tab = await devtools.open_chromium(self, "--hide-scrollbars", "--window-size=900,700",
                                           "--lang=en-US", "--allow-loopback-in-peer-connection",
                                           features_off=["WebRtcHideLocalIpsWithMdns"],
                                           tab_class=MasterPage, profile=profile)
        self.addAsyncCleanup(tab.ws.close)
        await tab.send("Browser.grantPermissions", origin=url.rstrip("/"),
                       permissions=["videoCapture"])
        tab.shots = self.SHOTS
        # The tab behaves as the focused window it is for its owner: fields get focus events.
        await tab.send("Emulation.setFocusEmulationEnabled", enabled=True)
        await tab.open(url)
        return tab
