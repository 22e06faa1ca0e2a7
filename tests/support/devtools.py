"""Headless Chromium (Debian's `chromium`) driven over the DevTools protocol with `websockets`.

`open_chromium` starts a browser that does nothing on its own (no network features, no
extensions, no first-run work) as a program of a program.Sandbox and returns its first tab. It
must run where the browser cannot reach out: a network namespace whose only interface is
loopback. Running as root, the browser's own sandbox is off.
"""

import asyncio
import json
import os
import urllib.request

import websockets

from program import GUARD

# Chromium's services that would reach out to the network.
QUIET = ["Translate", "MediaRouter", "OptimizationHints", "AutofillServerCommunication",
         "CertificateTransparencyComponentUpdater"]


class Tab:
    """One browser tab: commands, JavaScript, and the dialogs and errors it showed."""

    def __init__(self, ws):
        self.ws = ws
        self.ids = 0
        self.pending = {}
        self.dialogs = []
        self.errors = []
        self.reader = asyncio.create_task(self._read())

    async def _read(self):
        async for text in self.ws:
            m = json.loads(text)
            if "id" in m and m["id"] in self.pending:
                self.pending.pop(m["id"]).set_result(m)
            elif m.get("method") == "Page.javascriptDialogOpening":
                self.dialogs.append(m["params"]["message"])
                # Confirmations are accepted, as the owner would; alerts must never come.
                asyncio.create_task(self.send("Page.handleJavaScriptDialog", accept=True))
            elif m.get("method") == "Runtime.exceptionThrown":
                self.errors.append(m["params"]["exceptionDetails"])
            elif m.get("method") == "Log.entryAdded":
                # Script errors and refused content (CSP); answers like 400 and 403 that tests
                # ask for are network entries.
                entry = m["params"]["entry"]
                if entry["level"] == "error" and entry["source"] != "network":
                    self.errors.append(entry)

    async def send(self, method, **params):
        self.ids += 1
        reply = asyncio.get_running_loop().create_future()
        self.pending[self.ids] = reply
        await self.ws.send(json.dumps({"id": self.ids, "method": method, "params": params}))
        m = await asyncio.wait_for(reply, GUARD)
        if "error" in m:
            raise AssertionError(f"{method}: {m['error']}")
        return m["result"]

    async def js(self, expression):
        """The value of a JavaScript expression in the page; promises are awaited."""
        r = await self.send("Runtime.evaluate", expression=expression, awaitPromise=True,
                            returnByValue=True)
        if "exceptionDetails" in r:
            raise AssertionError(f"{expression}: {r['exceptionDetails']}")
        return r["result"].get("value")

    async def open(self, url):
        """Goes to url and waits until the page has loaded."""
        await self.send("Page.navigate", url=url)
        await self.js("new Promise((r) => document.readyState === 'complete' ? r() : "
                      "addEventListener('load', () => r()))")


async def open_chromium(sandbox, *flags, features_off=(), tab_class=Tab, profile="chromium"):
    """Starts headless Chromium with `flags` added, its profile in the sandbox's directory (under
    the name `profile`), and returns its first tab (a `tab_class`) with the Page, Runtime and Log
    events on."""
    profile = os.path.join(sandbox.dir, profile)
    browser = sandbox.start(
        "chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
        "--remote-debugging-port=0", "--user-data-dir=" + profile,
        "--no-first-run", "--no-default-browser-check", "--disable-extensions",
        "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--disable-default-apps", "--disable-domain-reliability",
        "--disable-client-side-phishing-detection", "--metrics-recording-only",
        "--disable-features=" + ",".join(QUIET + list(features_off)),
        "--password-store=basic", "--use-mock-keychain", "--mute-audio", *flags,
        "about:blank")
    listening = browser.wait_for(r"DevTools listening on ws://127\.0\.0\.1:(\d+)/")
    if listening is None:
        raise AssertionError("chromium did not start:\n" + browser.shown)
    port = listening.group(1)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=GUARD) as r:
        targets = json.load(r)
    url = next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")
    tab = tab_class(await websockets.connect(url, max_size=64 << 20))
    for domain in ("Page", "Runtime", "Log"):
        await tab.send(domain + ".enable")
    return tab
