#!/usr/bin/python3
"""The browser master in a real browser: served by the real broker, pairing with a real host.

Headless Chromium (Debian's `chromium`) is driven over the DevTools protocol with `websockets`,
as a person would use the page: name this browser, add a PC by its ID and a code or its pairing
password, rename and forget it. The host's own `pair` and `password` commands play the owner at
the PC. Sessions run against the host on a virtual X server of the test's own: the picture, the
pointer and the keyboard are checked there. Screenshots of each view go to the directory named on
the command line.

The browser must not reach out: the script runs in a network namespace of its own where loopback
is the only interface (see CMakeLists.txt).

usage: browser_master_test.py BROKER HOST SCREENSHOT_DIR [TEST...]
"""

import contextlib
import hashlib
import asyncio
import base64
import json
import math
import os
import re
import subprocess
import sys
import time
import unittest

import websockets
from nacl.signing import SigningKey

# The helpers shared by the end-to-end scripts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from broker_proxy import BrokerProxy  # noqa: E402
from browser_master import BrowserMasterCase  # noqa: E402
from program import GUARD, Sandbox  # noqa: E402
from remote_master import HostOwner, VirtualScreen, load_key, signed_sdp  # noqa: E402

PASSWORD = "correct horse battery"

# What the page says, as its texts give it.
SAY = {
    "no_code": "The PC has no pairing code open, or it has expired. Open a new code at the PC.",
    "bad_code": "Wrong code. Check the code shown at the PC and type it again.",
    "bad_id": "An ID has 9 digits, as the PC shows it: 123 456 789.",
    "bad_form": "A code has 8 characters, as the PC shows it: ABCD-EF23. It never holds 0, 1, I "
                "or O (they would be too easy to mix up).",
    "no_password": "This PC has no pairing password. Pair with a code that its owner opens at "
                   "the PC.",
    "bad_password": "Wrong password. Check it with the PC’s owner and type it again.",
    "name_empty": "Type a name first.",
    "refused": "The PC’s owner did not allow this browser, or did not answer in time.",
    "not_proven": "The answer did not come from the PC you paired with; the connection was "
                  "refused (someone may be in the middle).",
}

# The root window's colour on the PC's screen, and how far the decoded picture may be from it.
ROOT = (0xc0, 0x30, 0x20)
NEAR = 16

# The picture's box in the page and the video's size: [left, top, width, height, w, h].
PICTURE_BOX = """(() => {
  const v = document.querySelector('#picture');
  const r = v.getBoundingClientRect();
  return [r.left, r.top, r.width, r.height, v.videoWidth, v.videoHeight];
})()"""

# Resolves once the picture shows a decoded frame.
NEXT_FRAME = """new Promise((shown) =>
  document.querySelector('#picture').requestVideoFrameCallback(() => shown(true)))"""

# The full-screen button's label is the given text.
FULL_SCREEN_LABEL = "document.querySelector('#full-screen').textContent === '%s'"

# The colour of the picture's pixel (%d, %%d) as decoded.
PIXEL = """(() => {
  const v = document.querySelector('#picture');
  const c = document.createElement('canvas');
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  return [...g.getImageData(%d, %d, 1, 1).data.slice(0, 3)];
})()"""

# Keeps the configuration of each peer connection that the page makes, in window.configurations.
KEEP_CONFIGURATIONS = """(() => {
  window.configurations = [];
  const Made = RTCPeerConnection;
  window.RTCPeerConnection = function (configuration) {
    window.configurations.push(configuration);
    return new Made(configuration);
  };
})()"""

# Counts the descriptions that the page gives its peer connections as the remote one.
COUNT_REMOTE = """(() => {
  window.remoteDescriptions = 0;
  const set = RTCPeerConnection.prototype.setRemoteDescription;
  RTCPeerConnection.prototype.setRemoteDescription = function (...args) {
    window.remoteDescriptions++;
    return set.apply(this, args);
  };
})()"""


def key_event(char):
    """The DevTools key event fields of a lower-case letter, a digit, a space or a new line."""
    if char == "\n":
        return {"code": "Enter", "key": "Enter", "windowsVirtualKeyCode": 13}
    if char == " ":
        return {"code": "Space", "key": " ", "windowsVirtualKeyCode": 32}
    code = ("Digit" if char.isdigit() else "Key") + char.upper()
    return {"code": code, "key": char, "windowsVirtualKeyCode": ord(char.upper())}


def fingerprint(public_key):
    digest = hashlib.sha256(public_key).hexdigest().upper()[:12]
    return f"{digest[:4]} {digest[4:8]} {digest[8:]}"


class BrowserMaster(BrowserMasterCase, HostOwner, VirtualScreen, Sandbox, unittest.IsolatedAsyncioTestCase):

    def setUp(self):
        self.sandbox("kr-browser-master-", KR_ICE_LOOPBACK="1")

    def host_fingerprint(self):
        key = load_key(os.path.join(self.dir, "data", "KestavineRemote", "host.key"))
        return fingerprint(bytes(key.verify_key))

    def host_list(self):
        return subprocess.run([self.HOST, "list"], env=self.env, capture_output=True, text=True,
                              timeout=GUARD).stdout

    def open_code(self):
        """The owner opens a pairing code at the PC; the `pair` command and the code's halves."""
        pair = self.start(self.HOST, "pair")
        code = pair.wait_for(r"Pairing code:  ([2-9A-Z]{4})-([2-9A-Z]{4})\n")
        self.assertIsNotNone(code, pair.shown)
        return pair, code

    async def first_visit(self, page, name):
        """Names this browser on the welcome view; the page's ID once online."""
        await page.view("welcome")
        await page.click("#welcome button[type=submit]")
        await page.wait_for("!document.querySelector('#name-error').hidden")
        self.assertEqual(await page.text("#name-error"), SAY["name_empty"])
        await page.fill("#name", "  " + name + "\t")
        await page.click("#welcome button[type=submit]")
        await page.view("pcs")
        await page.online()
        who = await page.text("#who")
        m = re.fullmatch(re.escape(name) + r" · ID (\d{3} \d{3} \d{3})", who)
        self.assertIsNotNone(m, who)
        return m.group(1)

    async def try_pairing(self, page, host_id, method, secret, until="failed"):
        """Fills the open pairing dialog and presses Pair; waits until the dialog is in state
        `until` ("working" for as long as the PC asks its owner, else the end)."""
        await page.fill("#pair-id", host_id)
        await page.click("#by-" + method)
        await page.fill("#pair-secret", secret)
        await page.click("#pair-go")
        state = "document.querySelector('#pair-dialog').dataset.state"
        if until != "working":
            await page.wait_for(f"{state} !== 'working'")
        self.assertEqual(await page.js(state), until, await page.text("#pair-dialog"))

    async def second_tab(self, page, url):
        """Opens the page in a second tab of the same browser, as a click would; what its bar
        says once it waits for the first tab."""
        r = await page.send("Runtime.evaluate", userGesture=True, awaitPromise=True,
                            returnByValue=True, expression="""(async () => {
          const other = window.open(%s);
          await new Promise((loaded) => other.addEventListener('load', loaded));
          const bar = other.document.body;
          await new Promise((waiting) => {
            const look = () => bar.dataset.broker === 'elsewhere' && waiting();
            new MutationObserver(look).observe(bar, {attributes: true});
            look();
          });
          const said = other.document.querySelector('#who').textContent;
          other.close();
          return said;
        })()""" % json.dumps(url))
        self.assertNotIn("exceptionDetails", r, r)
        return r["result"]["value"]

    async def restart_browser(self, page, url):
        """Ends the browser of page and starts it again on the same profile; the new tab."""
        browser = next(p for p in self.programs if p.proc.args[0] == "chromium")
        await page.send("Browser.close")
        self.assertEqual(browser.wait(), 0, browser.shown)
        self.programs.remove(browser)
        with contextlib.suppress(websockets.ConnectionClosed):
            await page.reader
        return await self.open_page(url)

    async def refusal(self, page):
        return await page.text("#pair-error")

    async def paired_page(self, url, name, profile="chromium"):
        """A page named `name`, paired with the host by its password (set already)."""
        page = await self.open_page(url, profile)
        await self.first_visit(page, name)
        await page.click("#add-pc")
        await page.wait_for("document.querySelector('#pair-dialog').open")
        await self.try_pairing(page, self.host_id, "password", PASSWORD, until="paired")
        await page.click("#pair-close")
        await page.wait_for("document.querySelectorAll('.pc').length === 1")
        return page

    async def connect(self, page, until="live", outwait_own=True):
        """Presses Connect on the PC; waits until the session view is no longer connecting and
        checks that it is in state `until` ("live", "failed")."""
        await page.click(".pc .connect")
        await page.view("session")
        state = "document.querySelector('#session').dataset.state"
        await page.wait_for(f"{state} !== 'connecting'")
        if outwait_own:
            # The session just left may still hold the PC until the host has let it go; the page
            # then says so, waits for "free" and starts again.
            own = ("document.querySelector('#session .session-note').textContent"
                   ".includes('this browser’s session')")
            await page.wait_for(f"!({own}) && {state} !== 'connecting'")
        self.assertEqual(await page.js(state), until, await page.text("#session"))

    async def picture_point(self, page, fx, fy):
        """A point of the page at fractions (fx, fy) of the picture shown, in whole CSS pixels,
        and the pixel of the PC's screen under it: ((x, y), (px, py))."""
        left, top, width, height, w, h = await page.js(PICTURE_BOX)
        scale = min(width / w, height / h)
        left, top = left + (width - w * scale) / 2, top + (height - h * scale) / 2
        x = max(math.ceil(left), math.floor(left + fx * w * scale))
        y = max(math.ceil(top), math.floor(top + fy * h * scale))
        return (x, y), (min(w - 1, math.floor((x - left) / scale)),
                        min(h - 1, math.floor((y - top) / scale)))

    async def click(self, page, at):
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            await page.send("Input.dispatchMouseEvent", type=kind, x=at[0], y=at[1],
                            button="left" if kind != "mouseMoved" else "none", clickCount=1)

    async def until(self, condition, what):
        """Waits until condition() holds, looking again as the session runs."""
        deadline = time.monotonic() + GUARD
        while not condition():
            self.assertLess(time.monotonic(), deadline, what)
            await asyncio.sleep(0.05)

    def pointer(self):
        m = re.match(r"X=(\d+)\nY=(\d+)\n", self.x("xdotool", "getmouselocation", "--shell"))
        return m and (int(m[1]), int(m[2]))

    async def test_a_session_shows_the_pc_and_takes_its_pointer_and_keys(self):
        self.env["DISPLAY"] = self.start_xvfb()
        subprocess.run(["xsetroot", "-solid", "#%02x%02x%02x" % ROOT], env=self.env, check=True)
        url = self.start_host()
        self.set_password(PASSWORD)
        page = await self.paired_page(url, "Tablet")
        await self.connect(page)
        self.assertIsNotNone(self.host.wait_for(r'msg="session started"'), self.host.shown)
        await page.js(NEXT_FRAME)
        self.assertEqual((await page.js(PICTURE_BOX))[4:], [1280, 720])
        self.assertEqual(await page.text("#session-title"), "Bureau")
        await page.screenshot("session.png")
        # The PC's screen, decoded: the root window's colour away from the pointer.
        colour = await page.js(PIXEL % (200, 100))
        self.assertLessEqual(max(abs(a - b) for a, b in zip(colour, ROOT)), NEAR, colour)

        # A click lands on the pixel under the page's pointer, corners included.
        for fx, fy in ((0, 0), (0.3, 0.7), (0.5, 0.5), (0.999, 0.999)):
            with self.subTest(at=(fx, fy)):
                at, pixel = await self.picture_point(page, fx, fy)
                await self.click(page, at)
                await self.until(lambda: self.pointer() == pixel,
                                 f"the pointer is at {self.pointer()}, not {pixel}")

        # Typed keys reach the program under the pointer.
        typed = os.path.join(self.dir, "typed.txt")
        self.start("xterm", "-geometry", "40x6+0+0", "-T", "kr-typing", "-e", "sh", "-c",
                   'exec cat > "$0"', typed)
        self.x("xdotool", "search", "--sync", "--onlyvisible", "--name", "kr-typing")
        at, _ = await self.picture_point(page, 0.05, 0.05)
        await self.click(page, at)
        for char in "hello 42\n":
            for kind in ("keyDown", "keyUp"):
                await page.send("Input.dispatchKeyEvent", type=kind, **key_event(char))

        def shown():
            with open(typed) as f:
                return f.read()
        await self.until(lambda: os.path.exists(typed) and shown() == "hello 42\n",
                         "the keys did not arrive")

        # A key still held when the picture loses the keyboard is let go at the PC: with Shift
        # still down there, the click and the keys that follow would not type "a" (checked: the
        # line does not arrive at all).
        await page.send("Input.dispatchKeyEvent", type="keyDown", code="ShiftLeft", key="Shift",
                        windowsVirtualKeyCode=16)
        await page.js("document.querySelector('#key-frame').focus()")
        await self.click(page, at)
        for char in "a\n":
            for kind in ("keyDown", "keyUp"):
                await page.send("Input.dispatchKeyEvent", type=kind, **key_event(char))
        await self.until(lambda: shown() == "hello 42\na\n", f"typed: {shown()!r}")
        await page.js(NEXT_FRAME)
        await page.screenshot("session-typed.png")

        # Buttons and the wheel, as an X program on the PC sees them: the right button is X's
        # button 3; a notch down is button 5, up button 4; 2.5 notches up make two, and the half
        # left over makes a third with the next half.
        xev = self.start("xev", "-event", "button", "-geometry", "300x200+400+300",
                         "-name", "kr-buttons")
        self.x("xdotool", "search", "--sync", "--onlyvisible", "--name", "kr-buttons")
        at, _ = await self.picture_point(page, 550 / 1280, 400 / 720)
        for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
            await page.send("Input.dispatchMouseEvent", type=kind, x=at[0], y=at[1],
                            button="right" if kind != "mouseMoved" else "none", clickCount=1)
        self.assertIsNotNone(xev.wait_for(r"ButtonRelease event.*\n.*\n.*button 3,"), xev.shown)
        for delta in (100, -250, -50):
            await page.send("Input.dispatchMouseEvent", type="mouseWheel", x=at[0], y=at[1],
                            deltaX=0, deltaY=delta)
        presses = r"ButtonPress event.*\n.*\n.*button (\d),"
        self.assertIsNotNone(xev.wait_for(f"({presses}[\\s\\S]*?){{5}}"), xev.shown)
        self.assertEqual(re.findall(presses, xev.shown), ["3", "5", "4", "4", "4"])

        # After a button of the bar, the keyboard is the PC's again.
        await page.click("#key-frame")
        self.assertEqual(await page.js("document.activeElement.id"), "stage")

        # The quality mode, as the PC confirms it.
        await page.js("(() => { const q = document.querySelector('#quality'); q.value = 'speed';"
                      " q.dispatchEvent(new Event('change')); })()")
        self.assertIsNotNone(self.host.wait_for(r'msg="video quality" mode=speed'),
                             self.host.shown)

        # Full screen, from a press of its button: the picture fills the screen.
        box = await page.js("(() => { const r = document.querySelector('#full-screen')"
                            ".getBoundingClientRect(); return [r.left + r.width / 2,"
                            " r.top + r.height / 2]; })()")
        await self.click(page, box)
        # The button's label follows "fullscreenchange", which the browser fires a
        # frame after fullscreenElement changes: wait for the label itself.
        await page.wait_for("document.fullscreenElement?.id === 'session'")
        await page.wait_for(FULL_SCREEN_LABEL % 'Leave full screen')
        await page.js(NEXT_FRAME)
        await page.screenshot("session-full-screen.png")
        await page.click("#full-screen")
        await page.wait_for("!document.fullscreenElement")
        await page.wait_for(FULL_SCREEN_LABEL % 'Full screen')

        # On a phone the bar's buttons go on more lines; the picture stays whole.
        await page.send("Emulation.setDeviceMetricsOverride", width=390, height=700,
                        deviceScaleFactor=1, mobile=True)
        await page.js(NEXT_FRAME)
        await page.screenshot("session-phone.png")
        await page.send("Emulation.clearDeviceMetricsOverride")

        # Ended at the PC: the page says so; the list shows the PC used now.
        await self.disconnect()
        await page.wait_for("document.querySelector('#session').dataset.state === 'ended'")
        self.assertEqual(await page.text("#session-message"), "The session was ended at the PC.")
        await page.screenshot("session-ended.png")
        await page.click("#session-back")
        await page.view("pcs")
        self.assertNotRegex(await page.text(".pc .row-meta"), "last used never$")
        self.assertEqual(page.errors, [])

    def set_clipboard(self, text):
        """Text copied on the PC, as by an application (xclip stays as its owner)."""
        subprocess.Popen(["xclip", "-i", "-selection", "clipboard"], env=self.env,
                         stdin=subprocess.PIPE, stderr=subprocess.DEVNULL).communicate(
                             text.encode(), timeout=GUARD)

    def pc_clipboard(self):
        return self.x("xclip", "-o", "-selection", "clipboard")

    async def browser_clipboard(self, page):
        return await page.js("navigator.clipboard.readText().catch((e) => String(e))")

    async def test_the_clipboard_goes_both_ways_or_through_the_panel(self):
        self.env["DISPLAY"] = self.start_xvfb()
        url = self.start_host()
        self.set_password(PASSWORD)
        page = await self.paired_page(url, "Tablet")
        origin = url.rstrip("/")
        await page.send("Browser.grantPermissions", origin=origin, permissions=[
            "videoCapture", "clipboardReadWrite", "clipboardSanitizedWrite"])
        await self.connect(page)
        await page.wait_for("!document.querySelector('#send-clipboard').hidden")

        # Where the browser allows it: copied at the PC, on this device's clipboard...
        self.set_clipboard("from the PC ✓")
        await page.wait_for("document.querySelector('#clip-from-pc').textContent === "
                            "'from the PC ✓'")
        deadline = time.monotonic() + GUARD
        while (said := await self.browser_clipboard(page)) != "from the PC ✓":
            self.assertLess(time.monotonic(), deadline, said)
            await asyncio.sleep(0.05)
        self.assertFalse(await page.visible("#clip-panel"))
        # ... and this device's text on the PC's, by the button or by a paste over the picture.
        await page.js("navigator.clipboard.writeText('from the browser ✓')")
        await page.click("#send-clipboard")
        await self.until(lambda: self.pc_clipboard() == "from the browser ✓",
                         "the PC's clipboard did not change")
        await page.js("""(() => {
          const data = new DataTransfer();
          data.setData('text/plain', 'pasted ✓');
          document.querySelector('#stage').dispatchEvent(new ClipboardEvent('paste',
            { clipboardData: data, bubbles: true, cancelable: true }));
        })()""")
        await self.until(lambda: self.pc_clipboard() == "pasted ✓",
                         "the pasted text did not arrive")
        # One byte more than the PC takes is not sent, and the page says so.
        await page.js("navigator.clipboard.writeText('é'.repeat(131072) + '!')")
        await page.click("#send-clipboard")
        await page.wait_for("!document.querySelector('#clip-panel').hidden")
        self.assertEqual(await page.text("#clip-note"), "This text is too large to send to the PC.")
        await page.click("#clip-close")

        # Where it does not: the panel shows the PC's text, and takes a text to send.
        for name in ("clipboard-read", "clipboard-write"):
            await page.send("Browser.setPermission", origin=origin, permission={"name": name},
                            setting="denied")
        self.set_clipboard("copied at the PC <b>bold</b>")
        await page.wait_for("!document.querySelector('#clip-panel').hidden")
        self.assertEqual(await page.text("#clip-from-pc"), "copied at the PC <b>bold</b>")
        self.assertEqual(await page.js("document.querySelectorAll('#clip-panel b').length"), 0)
        await page.click("#send-clipboard")
        await page.wait_for("document.activeElement?.id === 'clip-to-pc'")
        await page.fill("#clip-to-pc", "typed in the panel")
        await page.js(NEXT_FRAME)
        await page.screenshot("session-clipboard-panel.png")
        await page.click("#clip-send")
        await self.until(lambda: self.pc_clipboard() == "typed in the panel",
                         "the panel's text did not arrive")
        self.assertEqual(await page.text("#clip-note"), "Sent to the PC’s clipboard.")
        self.assertEqual(page.errors, [])

    async def test_files_arrive_in_the_download_folder_and_resume_after_a_cut(self):
        self.env["DISPLAY"] = self.start_xvfb()
        self.env["XDG_DOWNLOAD_DIR"] = os.path.join(self.dir, "dl")
        folder = os.path.join(self.dir, "dl", "Kestavine Remote")
        url = self.start_host()
        self.set_password(PASSWORD)
        page = await self.paired_page(url, "Tablet")
        await self.connect(page)
        await page.wait_for("!document.querySelector('#send-files').hidden")

        # An empty file, dropped on the picture.
        await page.js("""(() => {
          const data = new DataTransfer();
          data.items.add(new File([], 'empty.txt'));
          const stage = document.querySelector('#stage');
          for (const type of ['dragover', 'drop']) {
            stage.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true,
                                                      cancelable: true }));
          }
        })()""")
        await page.wait_for("document.querySelector('#transfer').textContent === "
                            "'Saved on the PC, in its download folder, as “empty.txt”.'")
        self.assertEqual(os.path.getsize(os.path.join(folder, "empty.txt")), 0)

        # 4 MiB by the button; the connection ends at three quarters of it, from the page (none
        # of the rest has gone yet).
        content = os.urandom(4 << 20)
        digest = hashlib.sha256(content).hexdigest()
        path = os.path.join(self.dir, "big.bin")
        with open(path, "wb") as f:
            f.write(content)
        await page.js("""(() => { window.cut = waitFor(() => /: 75%$/.test(
          document.querySelector('#transfer').textContent), 'three quarters').then(() =>
          document.querySelector('#disconnect').click()); })()""")
        document = await page.send("DOM.getDocument")
        picker = await page.send("DOM.querySelector", nodeId=document["root"]["nodeId"],
                                 selector="#file-picker")
        await page.send("DOM.setFileInputFiles", files=[path], nodeId=picker["nodeId"])
        await page.js("window.cut")
        await page.view("pcs")
        self.assertIsNotNone(self.host.wait_for(r'msg="session ended"'), self.host.shown)
        held = os.path.getsize(os.path.join(folder, ".partial", digest + ".part"))
        self.assertTrue(0 < held < len(content), held)

        # The next session goes on from what the PC holds: sending it all again would be more
        # bytes than announced, sending from elsewhere a damaged file.
        await self.connect(page)
        await page.wait_for("/^Saved on the PC/.test(document.querySelector('#transfer')"
                            ".textContent)")
        self.assertEqual(await page.text("#transfer"),
                         "Saved on the PC, in its download folder, as “big.bin”.")
        await page.screenshot("session-file-sent.png")
        with open(os.path.join(folder, "big.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest)
        self.assertFalse(os.path.exists(os.path.join(folder, ".partial", digest + ".part")))
        self.assertEqual(page.errors, [])

    async def test_the_monitor_menu_shows_another_monitor(self):
        """A 2560x720 screen split in two monitors, red on the left and blue on the right."""
        self.env["DISPLAY"] = self.start_xvfb("2560x720")
        halves = os.path.join(self.dir, "halves.xbm")
        with open(halves, "w") as f:
            bits = ["0xff"] * 160 + ["0x00"] * 160  # lines short enough for the reader
            rows = ",\n".join(", ".join(bits[i:i + 16]) for i in range(0, len(bits), 16))
            f.write("#define halves_width 2560\n#define halves_height 1\n"
                    "static unsigned char halves_bits[] = {\n%s };\n" % rows)
        subprocess.run(["xsetroot", "-bitmap", halves, "-fg", "#c03020", "-bg", "#2040c0"],
                       env=self.env, check=True)
        for name, x in (("LEFT", 0), ("RIGHT", 1280)):
            subprocess.run(["xrandr", "--setmonitor", name, f"1280/340x720/190+{x}+0", "none"],
                           env=self.env, check=True)
        url = self.start_host()
        self.set_password(PASSWORD)
        page = await self.paired_page(url, "Tablet")
        await self.connect(page)
        await page.wait_for("!document.querySelector('#monitor').closest('[hidden]')")
        names = await page.js("[...document.querySelectorAll('#monitor option')]"
                              ".map((o) => [o.value, o.textContent])")
        self.assertIn("LEFT (1280×720)", [n for _, n in names], names)
        self.assertIn("RIGHT (1280×720)", [n for _, n in names], names)
        for label, colour in (("LEFT", ROOT), ("RIGHT", (0x20, 0x40, 0xc0)),
                              ("LEFT", ROOT)):
            with self.subTest(monitor=label):
                value = next(v for v, n in names if n.startswith(label + " "))
                await page.js("(() => { const m = document.querySelector('#monitor');"
                              f" m.value = {json.dumps(value)};"
                              " m.dispatchEvent(new Event('change')); })()")
                await page.wait_for(f"document.querySelector('#monitor').value === "
                                    f"{json.dumps(value)} && document.querySelector('#picture')"
                                    ".videoWidth === 1280")
                deadline = time.monotonic() + GUARD
                while True:
                    await page.js(NEXT_FRAME)
                    seen = await page.js(PIXEL % (640, 600))
                    if max(abs(a - b) for a, b in zip(seen, colour)) <= NEAR:
                        break
                    self.assertLess(time.monotonic(), deadline, seen)
                # The pointer lands on that monitor.
                at, pixel = await self.picture_point(page, 0.5, 0.5)
                await self.click(page, at)
                offset = 1280 if label == "RIGHT" else 0
                await self.until(lambda: self.pointer() == (pixel[0] + offset, pixel[1]),
                                 f"the pointer is at {self.pointer()}")
        await page.screenshot("session-monitor.png")
        self.assertEqual(page.errors, [])

    async def test_a_busy_pc_is_waited_for_or_handed_over(self):
        """Two browsers, two masters: the second waits for the PC or asks the first for it."""
        self.env["DISPLAY"] = self.start_xvfb()
        url = self.start_host()
        self.set_password(PASSWORD)
        tablet = await self.paired_page(url, "Tablet")
        phone = await self.paired_page(url, "Phone", profile="chromium-phone")
        await self.connect(tablet)
        await self.connect(phone, until="failed")
        self.assertRegex(await phone.text("#session-message"), r"^The PC is in use by “Tablet”")
        live = "document.querySelector('#session')?.dataset.state === 'live'"
        said = "document.querySelector('#session-message')?.textContent === %s"

        # Asked, the person at the tablet keeps it.
        await phone.click("#take-over")
        await tablet.wait_for("!document.querySelector('#handover').hidden")
        self.assertRegex(await tablet.text("#handover-question"),
                         r"^“Phone” asks to take over this PC\. Hand it over\? \(\d+ s\)$")
        await tablet.screenshot("session-handover.png")
        await tablet.click("#keep-it")
        await phone.wait_for(said % json.dumps("The person using the PC did not hand it over."))
        self.assertTrue(await tablet.js(live))

        # Waiting: the phone's session starts once the tablet leaves.
        await phone.click("#wait-free")
        await phone.wait_for(said % json.dumps(
            "Waiting for the PC to be free: the session starts then."))
        await tablet.click("#disconnect")
        await tablet.view("pcs")
        await phone.wait_for(live)

        # Handed over: the phone's session ends naming the tablet, whose session starts.
        await self.connect(tablet, until="failed")
        await tablet.click("#take-over")
        await phone.wait_for("!document.querySelector('#handover').hidden")
        await phone.click("#hand-over")
        await phone.wait_for("document.querySelector('#session').dataset.state === 'ended'")
        self.assertEqual(await phone.text("#session-message"),
                         "“Tablet” took over the PC: the session ended.")
        await tablet.wait_for(live)
        self.assertEqual(tablet.errors, [])
        self.assertEqual(phone.errors, [])

    async def test_an_answer_signed_by_another_key_is_refused(self):
        self.env["DISPLAY"] = self.start_xvfb()
        url = self.start_host()
        self.set_password(PASSWORD)
        proxy = BrokerProxy(self.broker_addr)
        self.addAsyncCleanup(proxy.close)
        page = await self.paired_page(await proxy.start(), "Tablet")
        await page.js(COUNT_REMOTE)
        # As it comes through: the session starts.
        await self.connect(page)
        await page.click("#disconnect")
        await page.view("pcs")
        self.assertIsNotNone(self.host.wait_for(r'msg="session ended"'), self.host.shown)
        self.assertEqual(await page.js("window.remoteDescriptions"), 1)

        # Someone in the middle signs the PC's answer with a key of their own.
        other = SigningKey.generate()

        def resign(m):
            p = m.get("payload") or {}
            if m.get("type") == "signal" and p.get("kind") == "answer":
                signed = signed_sdp("answer", p["session"], p["sdp"])
                p["sig"] = base64.b64encode(other.sign(signed).signature).decode()
            return m
        proxy.tamper = resign
        await self.connect(page, until="failed")
        self.assertEqual(await page.text("#session-message"), SAY["not_proven"])
        self.assertEqual(await page.js("window.remoteDescriptions"), 1)
        await page.screenshot("session-refused.png")

        # The PC still sets up the session that it answered: this browser is told it is busy.
        proxy.tamper = None
        await page.click("#session-back")
        await page.view("pcs")
        await self.connect(page, until="failed", outwait_own=False)
        self.assertRegex(await page.text("#session-message"),
                         r"^The PC is in use by “Tablet” since .*\d.*\. That is this browser’s "
                         r"session that did not start; this one starts once the PC lets it go\.$")
        await page.screenshot("session-busy.png")
        # It does, at the end of its set-up time.
        await page.wait_for("document.querySelector('#session')?.dataset.state === 'live'")
        self.assertEqual(page.errors, [])

    async def test_a_session_uses_the_brokers_ice_servers(self):
        """STUN and TURN servers that answer nothing (nothing listens there): the session still
        starts on the candidates gathered meanwhile."""
        self.env["DISPLAY"] = self.start_xvfb()
        secret = os.path.join(self.dir, "turn-secret")
        with open(secret, "w") as f:
            f.write("a shared secret\n")
        url = self.start_host("-stun", "stun:127.0.0.1:9", "-turn",
                              "turn:127.0.0.1:9?transport=udp,turns:127.0.0.1:9",
                              "-turn-secret-file", secret)
        self.set_password(PASSWORD)
        page = await self.paired_page(url, "Tablet")
        await page.js(KEEP_CONFIGURATIONS)
        await self.connect(page)
        [configuration] = await page.js("window.configurations")
        stun, turn = configuration["iceServers"]
        self.assertEqual(stun, {"urls": ["stun:127.0.0.1:9"]})
        self.assertEqual(turn["urls"], ["turn:127.0.0.1:9?transport=udp", "turns:127.0.0.1:9"])
        page_id = (await page.text("#who")).rsplit("ID ", 1)[1].replace(" ", "")
        self.assertRegex(turn["username"], r"^\d+:" + page_id + "$")
        self.assertTrue(turn["credential"])
        await page.click("#disconnect")
        await page.view("pcs")
        self.assertEqual(page.errors, [])

    async def test_a_session_whose_pc_vanishes_says_the_connection_was_lost(self):
        self.env["DISPLAY"] = self.start_xvfb()
        url = self.start_host()
        self.set_password(PASSWORD)
        page = await self.paired_page(url, "Tablet")
        await self.connect(page)
        self.host.kill()  # no farewell
        await page.wait_for("document.querySelector('#session').dataset.state === 'ended'")
        self.assertEqual(await page.text("#session-message"),
                         "The connection to the PC was lost.")
        # Gone from the broker too.
        await page.click("#session-back")
        await page.view("pcs")
        await self.connect(page, until="failed")
        self.assertEqual(await page.text("#session-message"),
                         "The PC is not online. Check that it is on and connected to the "
                         "internet.")
        self.assertEqual(page.errors, [])

    async def test_the_person_at_the_pc_is_asked_first_and_may_refuse(self):
        self.env["DISPLAY"] = self.start_xvfb()
        url = self.start_host()
        self.set_password(PASSWORD)
        page = await self.paired_page(url, "Tablet")
        page_id = (await page.text("#who")).rsplit("ID ", 1)[1].replace(" ", "")
        rights = subprocess.run([self.HOST, "rights", page_id, "unattended=off"], env=self.env,
                                capture_output=True, text=True, timeout=GUARD)
        self.assertEqual(rights.returncode, 0, rights.stdout + rights.stderr)
        await page.click(".pc .connect")
        await page.view("session")
        await page.wait_for("document.querySelector('#session-message').textContent === "
                            "'Waiting for the person at “Bureau” to allow the session…'")
        await page.screenshot("session-confirming.png")
        self.assertTrue(await page.visible("#session-back"))
        # The question on the PC's screen; its owner presses Escape.
        self.x("xdotool", "search", "--sync", "--onlyvisible", "--name", "Kestavine Remote",
               "windowfocus", "--sync", "key", "Escape")
        await page.wait_for("document.querySelector('#session').dataset.state === 'failed'")
        self.assertEqual(await page.text("#session-message"),
                         "The person at the PC did not allow the session, or did not answer in "
                         "time.")
        self.assertEqual(page.errors, [])

    async def test_a_pc_is_added_by_code_kept_renamed_and_forgotten(self):
        url = self.start_host()
        page = await self.open_page(url)
        await page.view("welcome")
        await page.screenshot("welcome.png")
        name = "Anna’s <b>laptop</b>"
        page_id = await self.first_visit(page, name)
        self.assertTrue(await page.visible("#no-pcs"))
        await page.screenshot("pcs-empty.png")

        await page.click("#add-pc")
        await page.wait_for("document.querySelector('#pair-dialog').open")
        # Refused in the page: no exchange starts.
        for typed_id, code, said in ((self.host_id[:-1], "ABCD-EF23", "bad_id"),
                                     (self.host_id, "ABCD-EF21", "bad_form"),
                                     (self.host_id, "ABCD-EF2", "bad_form")):
            with self.subTest(id=typed_id, code=code):
                await self.try_pairing(page, typed_id, "code", code)
                self.assertEqual(await self.refusal(page), SAY[said])
        # No code open at the PC.
        await self.try_pairing(page, self.host_id, "code", "ABCD-EF23")
        self.assertEqual(await self.refusal(page), SAY["no_code"])

        # The owner at the PC says no: that code is used up.
        pair, code = self.open_code()
        await self.try_pairing(page, self.host_id, "code", code[1] + code[2], until="working")
        self.assertIsNotNone(pair.wait_for(r"\[y/N\] "), pair.shown)
        pair.type("n\n")
        self.assertEqual(pair.wait(), 1, pair.shown)
        await page.wait_for("document.querySelector('#pair-dialog').dataset.state !== 'working'")
        self.assertEqual(await self.refusal(page), SAY["refused"])

        pair, code = self.open_code()
        wrong = ("3" if code[1][0] == "2" else "2") + code[1][1:] + code[2]
        await self.try_pairing(page, self.host_id, "code", wrong)
        self.assertEqual(await self.refusal(page), SAY["bad_code"])
        await page.screenshot("pair-wrong-code.png")
        self.assertIsNotNone(pair.wait_for(r"Pairing attempt 1/5 from "), pair.shown)

        # The right code, typed in lower case without the hyphen; the PC asks its owner.
        await self.try_pairing(page, self.host_id.replace(" ", ""), "code",
                               (code[1] + code[2]).lower(), until="working")
        asked = pair.wait_for(r"\nMaster \"(.*)\" \(ID (\d{3} \d{3} \d{3})\)\nFingerprint: "
                              r"([0-9A-F]{4} [0-9A-F]{4} [0-9A-F]{4})  [^\n]*\n[^\n]*\[y/N\] ")
        self.assertIsNotNone(asked, pair.shown)
        self.assertEqual((asked[1], asked[2]), (name, page_id))
        await page.wait_for("!document.querySelector('#pair-fingerprint').hidden")
        self.assertEqual(await page.text("#pair-fingerprint"), asked[3])
        await page.screenshot("pair-asking.png")
        pair.type("y\n")
        self.assertEqual(pair.wait(), 0, pair.shown)
        await page.wait_for("document.querySelector('#pair-dialog').dataset.state === 'paired'")
        self.assertEqual(await page.text("#pair-done"),
                         f"Paired with “Bureau”. The PC’s fingerprint is "
                         f"{self.host_fingerprint()}.")
        await page.screenshot("pair-done.png")
        listed = self.host_list()
        self.assertIn(f"{page_id}  {name}", listed)
        self.assertIn(asked[3], listed)

        await page.click("#pair-close")
        await page.wait_for("!document.querySelector('#pair-dialog')")
        self.assertEqual(await page.texts(".pc-name"), ["Bureau"])
        meta = await page.text(".pc .row-meta")
        self.assertRegex(meta, "^ID " + self.host_id + " · fingerprint " +
                         self.host_fingerprint() + r" · paired .*\d.* · last used never$")
        self.assertEqual(await page.js("document.querySelectorAll('b').length"), 0)

        # The page remembers its key, its name and the PC, also in a browser started again.
        page = await self.restart_browser(page, url)
        await page.view("pcs")
        await page.online()
        self.assertEqual(await page.text("#who"), f"{name} · ID {page_id}")
        self.assertEqual(await page.texts(".pc-name"), ["Bureau"])

        # A second tab waits while this one holds the broker connection, which the broker keeps
        # for one login per key.
        self.assertEqual(await self.second_tab(page, url),
                         "Open in another tab or window: use that one, or close it to use "
                         "this one.")
        self.assertEqual(await page.js("document.body.dataset.broker"), "online")

        # Renamed: kept across a reload; cancelling leaves the name.
        await page.click(".pc .rename")
        await page.fill(".pc .alias", "  Office PC ")
        await page.click(".pc .cancel")
        self.assertEqual(await page.texts(".pc-name"), ["Bureau"])
        await page.click(".pc .rename")
        await page.fill(".pc .alias", "  Office PC ")
        await page.click(".pc .save")
        await page.wait_for("document.querySelector('.pc-name')?.textContent === 'Office PC'")
        await page.open(url)
        await page.view("pcs")
        self.assertEqual(await page.texts(".pc-name"), ["Office PC"])
        await page.online()
        await page.screenshot("pcs.png")
        await page.send("Emulation.setDeviceMetricsOverride", width=390, height=700,
                        deviceScaleFactor=1, mobile=True)
        await page.screenshot("pcs-phone.png")
        await page.send("Emulation.clearDeviceMetricsOverride")

        # Forgotten after the question; "Keep it" keeps it.
        await page.click(".pc .forget")
        self.assertEqual(await page.text(".pc .question"),
                         "Forget “Office PC”? To use it again, you will have to pair with it "
                         "again.")
        await page.screenshot("forget.png")
        await page.click(".pc .keep")
        self.assertEqual(await page.texts(".pc-name"), ["Office PC"])
        await page.click(".pc .forget")
        await page.click(".pc .forget-yes")
        await page.wait_for("document.querySelector('#no-pcs')")

        # This browser's own card: its ID and the fingerprint the PC showed; a new name.
        self.assertEqual(await page.text("#browser-meta"),
                         f"ID {page_id} · fingerprint {asked[3]}")
        await page.click("#change-name")
        await page.fill("#new-name", "Anna’s tablet")
        await page.click("#save-name")
        await page.wait_for("document.querySelector('#browser-name')?.textContent === "
                            "'Anna’s tablet'")
        self.assertEqual(await page.text("#who"), f"Anna’s tablet · ID {page_id}")
        await page.open(url)
        await page.view("pcs")
        self.assertTrue(await page.visible("#no-pcs"))
        self.assertEqual(await page.text("#browser-name"), "Anna’s tablet")
        await page.online()
        self.assertEqual(await page.text("#who"), f"Anna’s tablet · ID {page_id}")
        await page.screenshot("pcs-none.png")
        self.assertEqual(page.errors, [])

    async def test_a_pc_is_added_by_password_without_asking_its_owner(self):
        url = self.start_host()
        page = await self.open_page(url)
        page_id = await self.first_visit(page, "Tablet")
        await page.click("#add-pc")
        await page.wait_for("document.querySelector('#pair-dialog').open")
        # An ID that no PC online has.
        other = self.host_id[:-1] + ("1" if self.host_id[-1] != "1" else "2")
        await self.try_pairing(page, other, "password", PASSWORD)
        self.assertEqual(await self.refusal(page),
                         f"The PC {other} is not online. Check the ID, and that the PC is on and "
                         "connected to the internet.")
        await self.try_pairing(page, self.host_id, "password", PASSWORD)
        self.assertEqual(await self.refusal(page), SAY["no_password"])

        self.set_password(PASSWORD)
        await self.try_pairing(page, self.host_id, "password", PASSWORD.upper())
        self.assertEqual(await self.refusal(page), SAY["bad_password"])
        await self.try_pairing(page, self.host_id, "password", PASSWORD, until="paired")
        self.assertEqual(await page.text("#pair-done"),
                         f"Paired with “Bureau”. The PC’s fingerprint is "
                         f"{self.host_fingerprint()}.")
        self.assertIn(f"{page_id}  Tablet", self.host_list())
        await page.click("#pair-close")
        await page.wait_for("document.querySelectorAll('.pc').length === 1")
        self.assertEqual(await page.texts(".pc-name"), ["Bureau"])
        self.assertEqual(page.errors, [])

    async def test_the_page_logs_in_again_when_the_broker_is_back(self):
        url = self.start_host()
        page = await self.open_page(url)
        page_id = await self.first_visit(page, "Kiosk")
        self.broker.stop()
        await page.wait_for("document.body.dataset.broker === 'offline'")
        self.assertEqual(await page.text("#who"),
                         "Not connected (the connection was lost). Trying again…")
        await page.screenshot("offline.png")
        self.broker = self.start(self.BROKER, "-listen", self.broker_addr)
        await page.online()
        self.assertEqual(await page.text("#who"), f"Kiosk · ID {page_id}")
        self.assertEqual(page.errors, [])


if __name__ == "__main__":
    BrowserMasterCase.BROKER, BrowserMasterCase.HOST, BrowserMasterCase.SHOTS = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)  # then test names, if any
