"""The master's side of a session for a test that plays the master on a WebRTC stack of its own.

The test keeps the master's identity and signalling in Python, whatever the stack: it pairs the
project's master program with a real host to get a master identity, logs in to the real broker
with it, signs the offer that its stack made and checks the host's signed answer.
`HostOwner` plays the owner at the PC; `PairedHostCase` starts the broker and the host and does the pairing for a unittest.TestCase.
"""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import pty
import re
import select
import subprocess
import time

import websockets
from nacl import bindings as nb
from nacl.exceptions import BadSignatureError
from nacl.signing import SigningKey, VerifyKey

from program import GUARD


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


class VirtualScreen:
    """For a unittest.TestCase that is also a program.Sandbox: a virtual X server, and what X
    clients print on it."""

    def start_xvfb(self, size="1280x720"):
        """A virtual X server of this test's own; its display name. It keeps what clients set
        after they leave (-noreset)."""
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", size + "x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=[write],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        self.assertTrue(number, "Xvfb did not start")
        self.addCleanup(lambda: (xvfb.kill(), xvfb.wait()))
        return ":" + number

    def x(self, *args):
        """What an X client prints on this test's display."""
        return subprocess.run(args, env=self.env, capture_output=True, text=True,
                              timeout=GUARD).stdout


def type_password(program, env, password):
    """Runs the host program's `password` command on a terminal and types the password twice.
    True once the command has exited with status 0, False when it stopped asking or failed; and
    what it showed."""
    leader, follower = pty.openpty()
    command = subprocess.Popen([program, "password"], env=env, stdin=follower, stdout=follower,
                               stderr=follower)
    os.close(follower)
    shown = b""
    try:
        for prompt in (b"(12 characters or more): ", b"Again: "):
            while not shown.endswith(prompt):
                ready, _, _ = select.select([leader], [], [], GUARD)
                if not ready:
                    return False, shown
                shown += os.read(leader, 1024)
            os.write(leader, password.encode() + b"\n")
        return command.wait(GUARD) == 0, shown
    except OSError:  # the terminal closed: the command ended before it asked again
        return False, shown
    finally:
        command.kill()
        command.wait()
        os.close(leader)


class HostOwner:
    """The owner's commands at the PC, for a unittest.TestCase that is also a program.Sandbox
    running the host program HOST."""

    HOST = None

    def set_password(self, password):
        """Sets the pairing password with the host's command, on a terminal."""
        ok, shown = type_password(self.HOST, self.env, password)
        self.assertTrue(ok, shown)

    async def disconnect(self):
        """The owner ends the session at the PC."""
        command = await asyncio.create_subprocess_exec(
            self.HOST, "disconnect", env=self.env, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        out, _ = await asyncio.wait_for(command.communicate(), GUARD)
        self.assertEqual(command.returncode, 0, out)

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


class PairedHostCase(VirtualScreen, HostOwner):
    """For a unittest.TestCase that is also a program.Sandbox and plays a master named
    MASTER_NAME: the broker, a host paired with a master identity, a virtual X server, and the
    signed offer and answer. BROKER, HOST and MASTER are the paths of the three programs."""

    BROKER = HOST = MASTER = None
    MASTER_NAME = None

    def pair(self, url):
        """Pairs our own master program with the host, as the owner does at the PC."""
        pair = self.start(self.HOST, "pair")
        code = pair.wait_for(r"Pairing code:  ([2-9A-Z]{4}-[2-9A-Z]{4})\n")
        self.assertIsNotNone(code, pair.shown)
        master = self.start(self.MASTER, "pair", self.host_id, "-code", code.group(1),
                            "-broker", url, "-dir", self.master_dir(), "-name", self.MASTER_NAME)
        self.assertIsNotNone(pair.wait_for(r"\[y/N\] "), pair.shown + master.shown)
        pair.type("y\n")
        self.assertEqual(pair.wait(), 0, pair.shown)
        self.assertEqual(master.wait(), 0, master.shown)

    def start_host(self, *engine):
        """Starts the broker and the host (on `engine`), pairs our master program with it and
        returns the host, the broker's URL, the master's key and the host's key."""
        broker = self.start(self.BROKER, "-listen", "127.0.0.1:0")
        addr = broker.wait_for(r"msg=listening addr=(127\.0\.0\.1:\d+)")
        self.assertIsNotNone(addr, broker.shown)
        url = f"ws://{addr.group(1)}/ws"
        host = self.run_host(url, *engine)
        self.pair(url)
        key = load_key(os.path.join(self.master_dir(), "master.key"))
        with open(os.path.join(self.master_dir(), "hosts.json")) as f:
            host_key = VerifyKey(unb64url(json.load(f)["hosts"][self.host_id]["key"]))
        return host, url, key, host_key

    def run_host(self, url, *engine):
        """Starts the host (on `engine`) on the broker at url; returns it once it is online."""
        host = self.start(self.HOST, "run", "-broker", url, "-name", "Bureau", *engine)
        online = host.wait_for(r'msg=online id="(\d{3} \d{3} \d{3})"')
        self.assertIsNotNone(online, host.shown)
        self.host_id = online.group(1).replace(" ", "")
        return host

    def master_dir(self):
        """The directory of our master program, where the master identity lives."""
        return os.path.join(self.dir, "master")

    async def exchange(self, broker, key, host_key, offer_sdp):
        """Signs and sends the offer, and waits for the host's answer to it, whose signature
        must be the paired host's and bind this session; returns the answer's SDP and when the
        offer left (time.monotonic)."""
        session = os.urandom(16).hex()
        signature = key.sign(signed_sdp("offer", session, offer_sdp)).signature
        offered = time.monotonic()
        await broker.send(self.host_id, {"kind": "offer", "session": session, "sdp": offer_sdp,
                                         "sig": base64.b64encode(signature).decode()})
        while True:
            signal = await asyncio.wait_for(broker.signals.get(), GUARD)
            answer = signal["payload"]
            if signal["from"] == self.host_id and answer.get("session") == session:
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
        return answer["sdp"], offered
