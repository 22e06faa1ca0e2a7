#!/usr/bin/python3
"""The settings page in a real browser, against the real settings server and a real host.

Headless Chromium (Debian's `chromium`) is driven over the DevTools protocol with `websockets`.
The host runs on the real broker with the project's master program as the master that pairs.
Screenshots of the page go to the directory named on the command line.

The browser must not reach out: the script runs in a network namespace of its own where loopback
is the only interface (see CMakeLists.txt), and Chromium's network features are switched off.

usage: settings_page_test.py BROKER HOST MASTER SCREENSHOT_DIR
"""

import base64
import json
import os
import re
import sys
import unittest

# The helpers shared by the end-to-end scripts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import devtools  # noqa: E402
from program import GUARD, Sandbox  # noqa: E402

BROKER = HOST = MASTER = SHOTS = None

XSS_NAME = "<img src=x onerror=alert(1)>"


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
// Completed API calls by path, so a test can wait for a call's answer.
window.calls = {};
const pageFetch = window.fetch;
window.fetch = async (...args) => {
  const answer = await pageFetch(...args);
  const path = String(args[0]).split('?')[0];
  calls[path] = (calls[path] || 0) + 1;
  document.documentElement.dataset.calls = Object.values(calls).reduce((a, b) => a + b, 0);
  return answer;
};
""" % (GUARD * 1000)


class Page(devtools.Tab):
    """The settings page's tab, with what its test does there."""

    async def open(self, url):
        await super().open(url)
        await self.js(WAIT_FOR)

    async def answered(self, path, action):
        """Runs the JavaScript `action` and waits until the page's next call to path answered
        (a change is in the store once its call answered)."""
        before = await self.js(f"calls[{json.dumps(path)}] || 0")
        await self.js(action)
        await self.wait_for(f"(calls[{json.dumps(path)}] || 0) > {before}", "a call to " + path)

    async def wait_for(self, condition, what=None):
        await self.js(f"waitFor(() => {condition}, {json.dumps(what or condition)})")

    async def text(self, selector):
        return await self.js(f"document.querySelector({json.dumps(selector)}).textContent")

    async def visible(self, selector):
        return await self.js(f"!document.querySelector({json.dumps(selector)}).closest('[hidden]')")

    async def click(self, selector):
        await self.js(f"document.querySelector({json.dumps(selector)}).click()")

    async def fill(self, selector, value):
        """Types into a field as a person would: focus, then the value."""
        await self.js(f"(() => {{ const e = document.querySelector({json.dumps(selector)}); "
                      f"e.focus(); e.value = {json.dumps(value)}; }})()")

    async def submit(self, form, path):
        await self.answered(path, f"document.querySelector({json.dumps(form)}).requestSubmit()")

    async def screenshot(self, name):
        shot = await self.send("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        path = os.path.join(SHOTS, name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        return path


class SettingsPage(Sandbox, unittest.IsolatedAsyncioTestCase):

    def setUp(self):
        self.sandbox("kr-page-", TZ="Europe/Paris")
        self.config = os.path.join(self.dir, "data", "KestavineRemote")

    def stored(self):
        with open(os.path.join(self.config, "host.json")) as f:
            return json.load(f)

    def write_files(self):
        """The PC's name (a -name of run would hide it) and a journal of three sessions."""
        os.makedirs(self.config, 0o700, exist_ok=True)
        with open(os.path.join(self.config, "host.json"), "w") as f:
            json.dump({"name": "Bureau", "masters": {}}, f)
        entries = [
            {"master": "111222333", "name": "Atelier", "start": "2025-03-01T09:00:00Z",
             "end": "2025-03-01T09:42:10Z", "reason": "closed"},
            {"master": "111222333", "name": "Atelier", "start": "2025-03-02T14:05:00Z",
             "end": "2025-03-02T15:30:00Z", "reason": "idle"},
            {"master": "444555666", "name": "Portable de Léa", "start": "2025-03-03T08:15:00Z",
             "reason": "update"},
        ]
        with open(os.path.join(self.config, "sessions.log"), "w") as f:
            for e in entries:
                f.write(json.dumps(e) + "\n")

    async def browser(self):
        """Headless Chromium with nothing but the page to do; returns its first tab."""
        tab = await devtools.open_chromium(self, "--hide-scrollbars", "--window-size=1000,1500",
                                           "--lang=fr-FR", tab_class=Page)
        # The tab behaves as the focused window it is for its owner: fields get focus events.
        await tab.send("Emulation.setFocusEmulationEnabled", enabled=True)
        return tab

    def test_the_command_opens_the_page_with_xdg_open(self):
        """xdg-open gets the page's address; when it fails, the command says where the page is."""
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        fifo = os.path.join(self.dir, "opened")
        os.mkfifo(fifo)
        env = dict(self.env, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        hint = "Open this address in a browser on this PC:\n"
        for status in (0, 3):  # 3: xdg-open found no browser
            with self.subTest(xdg_open_status=status):
                script = os.path.join(bin_dir, "xdg-open")
                with open(script, "w") as f:
                    f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" > "{fifo}"\nexit {status}\n')
                os.chmod(script, 0o755)
                settings = self.start(HOST, "settings", env=env)
                with open(fifo) as f:  # waits for xdg-open to run
                    opened = f.read()
                url = settings.wait_for(r"^(http://127\.0\.0\.1:\d+/\?t=[0-9a-f]{48})\n")
                self.assertIsNotNone(url, settings.shown)
                self.assertEqual(opened, url.group(1) + "\n")
                if status:
                    self.assertIsNotNone(settings.wait_for(re.escape(hint + url.group(1) + "\n")),
                                         settings.shown)
                else:
                    self.assertNotIn(hint, settings.shown)
                settings.kill()

    async def test_the_owner_administers_the_pc_from_the_page(self):
        os.makedirs(SHOTS, exist_ok=True)
        self.write_files()
        broker = self.start(BROKER, "-listen", "127.0.0.1:0")
        addr = broker.wait_for(r"msg=listening addr=(127\.0\.0\.1:\d+)")
        self.assertIsNotNone(addr, broker.shown)
        url = f"ws://{addr.group(1)}/ws"
        host = self.start(HOST, "run", "-broker", url)
        online = host.wait_for(r'msg=online id="(\d{3} \d{3} \d{3})"')
        self.assertIsNotNone(online, host.shown)
        host_id = online.group(1)

        settings = self.start(HOST, "settings", "-no-browser")
        page_url = settings.wait_for(
            r"^Open this address in a browser on this PC:\n(http://127\.0\.0\.1:\d+/\?t=[0-9a-f]{48})\n")
        self.assertIsNotNone(page_url, settings.shown)
        page_url = page_url.group(1)

        page = await self.browser()
        await page.open(page_url)
        await page.wait_for("document.querySelector('#status-text').textContent === 'En ligne'")
        self.assertEqual(await page.js("document.title"), "Kestavine Remote — Réglages")
        self.assertEqual(await page.text("#pc-id"), host_id)
        self.assertEqual(await page.js("document.querySelector('#name').value"), "Bureau")
        self.assertTrue(await page.js("document.querySelector('#status').classList.contains('online')"))
        self.assertFalse(await page.visible("#service-warning"))
        self.assertFalse(await page.visible("#session-card"))
        self.assertTrue(await page.visible("#masters-empty"))
        rows = await page.js("[...document.querySelectorAll('#journal-rows tr')].map("
                             "(r) => [...r.cells].map((c) => c.textContent))")
        self.assertEqual(rows, [
            ["03/03/2025 09:15", "—", "Portable de Léa", "update"],
            ["02/03/2025 15:05", "02/03/2025 16:30", "Atelier", "inactivité"],
            ["01/03/2025 10:00", "01/03/2025 10:42", "Atelier", "fermée par le master"],
        ])
        self.assertEqual(await page.text("footer"), "Kestavine Remote Host 1.0.4")

        # Pairing from the page with the project's master, whose name is markup.
        await page.js("for (let i = 1; i < 1000; i++) clearInterval(i)")  # no periodic refresh
        await page.click("#pair-start")
        await page.wait_for("/^[2-9A-Z]{4}-[2-9A-Z]{4}$/.test("
                            "document.querySelector('#pair-code').textContent)")
        code = await page.text("#pair-code")
        self.assertRegex(await page.text("#pair-text"),
                         r"^Dans le master : « Ajouter un PC », ID " + host_id +
                         r", puis ce code \(valable jusqu'à \d\d:\d\d, une seule fois\) :$")
        await page.screenshot("pairing-code.png")
        master = self.start(MASTER, "pair", host_id.replace(" ", ""), "-code", code,
                            "-broker", url, "-dir", os.path.join(self.dir, "master"),
                            "-name", XSS_NAME)
        await page.wait_for("!document.querySelector('#pair-allow').hidden")
        request = await page.text("#pair-text")
        self.assertRegex(request, "^Autoriser « " + re.escape(XSS_NAME) +
                         r" » \(\d{3} \d{3} \d{3}\) à contrôler ce PC \? Vérifiez que le master "
                         r"affiche la même empreinte : \S+")
        self.assertTrue(await page.visible("#pair-refuse"))
        await page.screenshot("pairing-request.png")
        await page.click("#pair-allow")
        await page.wait_for("document.querySelector('#pair-text').textContent.endsWith("
                            "'est appairé.')")
        # Listed at once: the periodic refresh is off, the end of the pairing refreshed.
        await page.wait_for("document.querySelectorAll('#masters .master').length === 1")
        self.assertEqual(await page.text("#pair-text"), f"« {XSS_NAME} » est appairé.")
        self.assertEqual(master.proc.wait(GUARD), 0, master.shown)
        self.assertEqual(await page.text(".master-name"), XSS_NAME)
        self.assertEqual(await page.js("document.querySelectorAll('img').length"), 1)  # the logo
        meta = await page.text(".meta")
        self.assertRegex(meta, r"^\d{3} \d{3} \d{3} · empreinte [0-9A-F ]+ · appairé le "
                               r"\d\d/\d\d/\d{4} \d\d:\d\d · dernière session —$")
        master_id = await page.js("document.querySelector('.master').dataset.id")
        self.assertEqual(self.stored()["masters"][master_id]["name"], XSS_NAME)

        # Name, idle time-out, password and rights, each seen in the store.
        await page.open(page_url)
        await page.wait_for("document.querySelectorAll('#masters .master').length === 1")
        await page.fill("#name", "Poste d'Anna")
        await page.submit("#name-form", "/api/name")
        self.assertEqual(self.stored()["name"], "Poste d'Anna")
        await page.fill("#idle", "45")
        await page.submit("#idle-form", "/api/idle")
        self.assertEqual(self.stored()["idle_minutes"], 45)
        await page.js("document.querySelector('#idle').blur()")
        await page.fill("#password", "onze signes")
        await page.submit("#password-form", "/api/password")
        await page.wait_for("document.querySelector('#error').textContent === "
                            "'12 caractères au minimum'")
        self.assertTrue(await page.visible("#error"))
        self.assertEqual(await page.js("document.querySelector('#password').value"), "")
        await page.fill("#password", "correct horse battery")
        await page.submit("#password-form", "/api/password")
        await page.wait_for("!document.querySelector('#password-off').hidden")
        self.assertEqual(await page.text("#password-state"),
                         "Un mot de passe d'appairage est défini.")
        self.assertFalse(await page.visible("#error"))
        self.assertEqual(len(self.stored()["pairing_secret"]), 128)
        await page.answered("/api/rights",
                            "document.querySelector(\".master input[data-right='files']\").click()")
        self.assertEqual(self.stored()["masters"][master_id]["rights"], {
            "control": True, "clipboard": True, "files": False, "power": True,
            "unattended": True})
        await page.wait_for("!document.querySelector(\".master input[data-right='files']\").checked"
                            " && document.querySelector('#name').value === \"Poste d'Anna\"")
        await page.screenshot("host-running.png")

        # While the owner types a name, refreshes leave the field alone.
        await page.fill("#name", "En cours de saisie")
        await page.answered("/api/state", "0")  # the next periodic refresh
        await page.js("new Promise((r) => setTimeout(r, 0))")  # its page update ran
        self.assertEqual(await page.js("document.querySelector('#name').value"),
                         "En cours de saisie")
        await page.js("document.querySelector('#name').blur()")

        await page.answered("/api/password", "document.querySelector('#password-off').click()")
        self.assertEqual(self.stored().get("pairing_secret", ""), "")
        await page.wait_for("document.querySelector('#password-off').hidden")

        await page.answered("/api/revoke", "document.querySelector('.master .revoke').click()")
        await page.wait_for("document.querySelectorAll('#masters .master').length === 0")
        self.assertEqual(page.dialogs, [f"Révoquer « {XSS_NAME} » ? Sa session en cours sera "
                                        "coupée et il devra être appairé de nouveau."])
        self.assertNotIn(master_id, self.stored().get("masters", {}))

        # The host stops: the page says so, and changes still reach the store.
        self.assertEqual(host.stop(), 0, host.shown)
        await page.wait_for("document.querySelector('#status-text').textContent === "
                            "'Service arrêté'")
        self.assertTrue(await page.visible("#service-warning"))
        self.assertIn("systemctl --user start kestavine-remote-host",
                      await page.text("#service-warning"))
        self.assertFalse(await page.visible("#session-card"))
        self.assertFalse(await page.js("document.querySelector('#status').classList"
                                       ".contains('online')"))
        await page.fill("#name", "Hors service")
        await page.submit("#name-form", "/api/name")
        self.assertEqual(self.stored()["name"], "Hors service")
        await page.click("#pair-start")
        await page.wait_for("document.querySelector('#error').textContent === "
                            "'le service ne tourne pas'")
        await page.screenshot("host-stopped.png")

        # A page opened without the token gets the hint, and nothing of the settings.
        await page.open(page_url[:-48] + "0" * 48)
        self.assertEqual(await page.js("document.body.innerText.trim()"),
                         "Lancez « kestavine-remote-host settings » pour ouvrir les réglages.")

        self.assertEqual([d for d in page.dialogs if not d.startswith("Révoquer")], [])
        self.assertEqual(page.errors[:1], [], page.errors)
        self.assertNotIn(page_url[-48:], host.shown + settings.shown.replace(page_url, ""))
        await page.ws.close()


if __name__ == "__main__":
    BROKER, HOST, MASTER, SHOTS = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1], verbosity=2)
