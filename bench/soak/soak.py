#!/usr/bin/python3
"""A soak of the host: hours of what a PC lives through, in a few minutes, with figures.

The real broker, the real host on a small virtual X server (engine x11, so each session starts
its own agent) and the project's master, all on loopback. Rounds follow one another until the
time given is up; each round:

- opens and closes sessions one after the other (the master waits for its first decoded
  picture, the owner disconnects it) and reads the host's open descriptors (/proc/PID/fd), its
  threads, its RSS and its child processes after each one: flat is the goal;
- kills the broker (SIGKILL) and starts it again on the same address: the time until the host
  is online again;
- kills the session's agent (SIGKILL) mid-session: the time until the host has ended that
  session, and until a new session from the same master shows its first picture;
- sends a file of random content and size, cut at random points (the owner disconnects, or the
  master is killed), resumed in later sessions until it is saved, whose SHA-256 must be the
  original's;
- kills a second host, on a configuration directory of its own, at a random moment while its
  store is written (pairings by password, renames, rights, idle time-outs, revocations, the
  pairing password), then checks that "host.json" is whole and valid and that the host starts
  from it and comes online.

Any step that fails ends the soak with the host's log and exit status 1; the figures gathered
until then are printed either way. Gathering ICE candidates, it must run in a network namespace
of its own where loopback is the only interface (the target `soak` does so).

usage: soak.py BROKER HOST MASTER [-minutes N] [-sessions N] [-seed N]
"""

import argparse
import hashlib
import json
import os
import random
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "support"))
from program import GUARD, Sandbox  # noqa: E402
from remote_master import PairedHostCase, type_password  # noqa: E402

MINUTES = SESSIONS = SEED = None
PASSWORD = "soak pairing password"
MIB = 1024 * 1024


class Soak(PairedHostCase, Sandbox, unittest.TestCase):
    """Not a test: unittest gives the programs' clean-up and the checks that each step worked."""

    MASTER_NAME = "Soak"

    def setUp(self):
        self.sandbox("kr-soak-", KR_ICE_LOOPBACK="1")
        self.env["XDG_DOWNLOAD_DIR"] = os.path.join(self.dir, "downloads")
        self.received = os.path.join(self.dir, "downloads", "Kestavine Remote")
        self.random = random.Random(SEED)
        self.started = time.monotonic()
        self.figures = Figures()

    def soak(self):
        self.env["DISPLAY"] = self.start_xvfb("640x480")
        self.port = free_port()
        self.url = f"ws://127.0.0.1:{self.port}/ws"
        self.broker = self.start_broker()
        self.host = self.run_host(self.url)
        self.pair(self.url)
        self.store_host = StoreHost(self)
        deadline = self.started + MINUTES * 60
        try:
            rounds = 0
            while rounds == 0 or time.monotonic() < deadline:
                rounds += 1
                self.sessions()
                self.broker_restart()
                self.agent_kill()
                self.cut_file()
                for _ in range(3):
                    self.store_host.kill_while_writing()
                print(f"{self.elapsed():7.0f} s  round {rounds} done: "
                      f"{self.figures.resources[-1]}", flush=True)
        except BaseException:
            print("\nhost's log (last 60 lines):\n" +
                  "\n".join(self.host.shown.splitlines()[-60:]), file=sys.stderr)
            raise
        finally:
            self.figures.print(self.elapsed())

    def elapsed(self):
        return time.monotonic() - self.started

    # The programs.

    def start_broker(self):
        broker = self.start(self.BROKER, "-listen", f"127.0.0.1:{self.port}")
        self.assertIsNotNone(broker.wait_for(r"msg=listening"), broker.shown)
        return broker

    def connect(self, *extra):
        return self.start(self.MASTER, "connect", self.host_id, "-broker", self.url,
                          "-dir", self.master_dir(), "-name", self.MASTER_NAME, "-loopback",
                          *extra)

    def first_picture(self, master):
        first = master.wait_for(r"first picture after (\d+) ms\n")
        self.assertIsNotNone(first, master.shown + self.host.shown[-4000:])
        return int(first[1])

    def host_command(self, *args, env=None):
        return subprocess.run([self.HOST, *args], env=env or self.env, capture_output=True,
                              text=True, timeout=GUARD)

    def disconnect_and_wait(self, master, cuts_a_transfer=False):
        """The owner ends the session; the master leaves and the host lets go of the PC. A master
        whose file the end cuts may leave with the failed transfer's status (1) instead of 0."""
        out = self.host_command("disconnect")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        try:
            self.assertIn(master.proc.wait(GUARD), (0, 1) if cuts_a_transfer else (0,),
                          master.shown)
        except subprocess.TimeoutExpired:
            # Noted and shown at the end; the soak goes on without it.
            self.figures.stuck_masters.append(f"{self.elapsed():.0f} s:\n{master.shown}")
        master.kill()
        self.session_ended()

    def session_ended(self):
        """Waits until the host holds no session: it logs "session ended" before it lets go of
        the session's place, so its status tells (asked every 20 ms)."""
        limit = time.monotonic() + GUARD
        while time.monotonic() < limit:
            out = self.host_command("status")
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            if "\nSession with " not in out.stdout:
                return
            time.sleep(0.02)
        self.fail("the host still holds a session\n" + self.host.shown[-4000:])

    def count(self, program, pattern):
        return len(re.findall(pattern, program.shown))

    def wait_count(self, program, pattern, n):
        """Waits until the pattern occurs at least n times in the program's output."""
        with program.changed:
            program.changed.wait_for(
                lambda: program.ended or self.count(program, pattern) >= n, GUARD)
        self.assertGreaterEqual(self.count(program, pattern), n, program.shown[-4000:])

    # The steps of a round.

    def sessions(self):
        for _ in range(SESSIONS):
            master = self.connect()
            self.figures.first_picture.append(self.first_picture(master))
            self.disconnect_and_wait(master)
            self.figures.sessions += 1
            self.figures.resources.append(Resources(self.elapsed(), self.figures.sessions,
                                                    self.host.proc.pid))

    def broker_restart(self):
        online = self.count(self.host, r"msg=online")
        self.broker.proc.kill()
        self.broker.wait()
        self.wait_count(self.host, r'msg="broker connection lost"', self.figures.broker_kills + 1)
        self.figures.broker_kills += 1
        self.broker = self.start_broker()
        listening = time.monotonic()
        self.wait_count(self.host, r"msg=online", online + 1)
        self.figures.broker_back.append(time.monotonic() - listening)

    def agent_kill(self):
        ended = self.count(self.host, r'msg="desktop session ended"')
        master = self.connect()
        self.first_picture(master)
        agents = [pid for pid in children(self.host.proc.pid) if arguments(pid)[1:2] == ["agent"]]
        self.assertEqual(len(agents), 1, "the host should have one agent in a session")
        killed = time.monotonic()
        os.kill(agents[0], signal.SIGKILL)
        self.wait_count(self.host, r'msg="desktop session ended"', ended + 1)
        self.figures.agent_noticed.append(time.monotonic() - killed)
        # The master learns of the end when its connection fails, which takes a while; the PC
        # is free before that, and the same master may come back at once.
        threading.Thread(target=self.left, args=(master, killed), daemon=True).start()
        self.session_ended()
        again = self.connect()
        self.first_picture(again)
        self.figures.agent_video_back.append(time.monotonic() - killed)
        self.disconnect_and_wait(again)

    def left(self, master, killed):
        """Notes when the master of a session whose agent was killed left, and how."""
        status = master.proc.wait()
        self.figures.agent_master_left.append((time.monotonic() - killed, status))

    def cut_file(self):
        """A file of random content and size, cut at 1 to 3 random points and resumed until it
        is saved whole."""
        self.figures.files += 1
        size = self.random.randint(1 * MIB, 24 * MIB)
        path = os.path.join(self.dir, f"soak-{self.figures.files}.bin")
        content = self.random.randbytes(size)
        with open(path, "wb") as f:
            f.write(content)
        digest = hashlib.sha256(content).hexdigest()
        partial = os.path.join(self.received, ".partial", digest + ".part")
        for _ in range(self.random.randint(1, 3)):
            at = self.random.randint(1, size - 1)
            master = self.connect("-send", path)
            self.first_picture(master)
            if not wait_for_size(partial, at, master):
                # Saved before the cut point: nothing was cut.
                self.disconnect_and_wait(master)
                break
            if self.random.random() < 0.25:
                # The master vanishes: the host sees the connection fail on its own.
                killed = time.monotonic()
                master.kill()
                self.session_ended()
                self.figures.master_kill_freed.append(time.monotonic() - killed)
            else:
                self.disconnect_and_wait(master, cuts_a_transfer=True)
            if not os.path.exists(partial):
                # The last bytes and "end" arrived before the cut: the file was saved (whole, or
                # the partial file would have been deleted without it), and the next sending
                # saves it again under a new name.
                self.assertIn(digest, [sha256(os.path.join(self.received, name))
                                       for name in os.listdir(self.received) if name != ".partial"],
                              "the partial file is gone and the file is not saved whole")
                self.figures.saved_before_cut += 1
                break
            self.figures.cuts.append(os.path.getsize(partial) / size)
        master = self.connect("-send", path)
        sent = master.wait_for(r'file sent: .* saved as "(.*)" \((\d+) bytes, continued from '
                               r'(\d+)\)\n')
        self.assertIsNotNone(sent, master.shown + self.host.shown[-4000:])
        self.disconnect_and_wait(master)
        self.assertEqual(sha256(os.path.join(self.received, sent[1])), digest,
                         f"{sent[1]} is not the file sent")
        self.assertFalse(os.path.exists(partial), "the partial file stayed after the file was "
                         "saved")
        self.figures.files_whole += 1
        self.figures.file_mib += size / MIB
        os.remove(path)
        for name in os.listdir(self.received):
            if name != ".partial":
                os.remove(os.path.join(self.received, name))


class StoreHost:
    """A second host, on a configuration directory of its own and the same broker, that the
    soak kills while its store is written."""

    def __init__(self, soak):
        self.soak = soak
        self.env = dict(soak.env, ProgramData=os.path.join(soak.dir, "store", "data"),
                        XDG_RUNTIME_DIR=os.path.join(soak.dir, "store", "run"))
        os.makedirs(self.env["XDG_RUNTIME_DIR"], 0o700)
        self.store = os.path.join(self.env["ProgramData"], "KestavineRemote", "host.json")
        self.masters = 0
        self.start()
        self.set_password()
        # One master that stays paired throughout, whose rights change.
        self.kept = self.pair_by_password()
        soak.assertIsNotNone(self.kept, "pairing by password failed")
        # The masters whose pairing the host confirmed and that were not revoked since: each
        # must be in the store after any kill.
        self.confirmed = {self.kept}

    def start(self):
        self.host = self.soak.start(self.soak.HOST, "run", "-broker", self.soak.url, "-name",
                                    "Stock", env=self.env)
        online = self.host.wait_for(r'msg=online id="(\d{3} \d{3} \d{3})"')
        self.soak.assertIsNotNone(online, self.host.shown)
        self.id = online[1].replace(" ", "")

    def set_password(self):
        """The owner sets the pairing password with the host's command, on a terminal; False
        when the host went away under it."""
        return type_password(self.soak.HOST, self.env, PASSWORD)[0]

    def pair_by_password(self, stop=None):
        """A new master paired by the password; its device ID, or None when that failed. A
        pairing still under way when `stop` is set is given up (its host is gone)."""
        self.masters += 1
        folder = os.path.join(self.soak.dir, "store", f"master-{self.masters}")
        master = subprocess.Popen([self.soak.MASTER, "pair", self.id, "-password", "-broker",
                                   self.soak.url, "-dir", folder, "-name",
                                   f"Soak {self.masters}"],
                                  env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        master.stdin.write(PASSWORD.encode() + b"\n")
        master.stdin.close()
        limit = time.monotonic() + GUARD
        while master.poll() is None:
            if (stop and stop.is_set()) or time.monotonic() > limit:
                master.kill()
            try:
                master.wait(0.05)
            except subprocess.TimeoutExpired:
                pass
        if master.returncode != 0:
            return None
        ids = subprocess.run([self.soak.MASTER, "id", "-dir", folder], capture_output=True,
                             text=True, timeout=GUARD).stdout
        return "".join(re.findall(r"\d", ids))[:9]

    def command(self, *args):
        subprocess.run([self.soak.HOST, *args], env=self.env, capture_output=True,
                       timeout=GUARD)

    def writes(self, stop, seed):
        """Store changes one after the other until told to stop; their failures (the host may
        be gone under them) are not ours to judge here: the store is checked afterwards."""
        paired = []
        rand = random.Random(seed)
        while not stop.is_set():
            change = rand.randrange(6)
            if change == 0:
                master = self.pair_by_password(stop)
                if master:
                    paired.append(master)
                    self.confirmed.add(master)
            elif change == 1 and paired:
                master = paired.pop(0)
                self.confirmed.discard(master)
                self.command("revoke", master)
            elif change == 2:
                self.command("name", f"Stock {rand.randrange(1000)}")
            elif change == 3:
                self.command("idle", str(rand.randrange(120)))
            elif change == 4:
                self.command("rights", self.kept,
                             *[f"{r}={rand.choice(['on', 'off'])}"
                               for r in ("control", "clipboard", "files", "power")])
            else:
                self.set_password()

    def kill_while_writing(self):
        stop = threading.Event()
        writer = threading.Thread(target=self.writes, args=(stop, self.soak.random.random()))
        writer.start()
        time.sleep(self.soak.random.uniform(0.2, 3))  # the random moment of the kill
        self.host.proc.kill()
        killed = time.monotonic()
        self.host.wait()
        stop.set()
        writer.join()
        self.soak.figures.store_kills += 1
        with open(self.store) as f:
            text = f.read()
        problem = store_problem(text, self.confirmed)
        self.soak.assertIsNone(problem, text)
        self.soak.figures.store_valid += 1
        self.start()
        self.soak.figures.store_back.append(time.monotonic() - killed)


def store_problem(text, confirmed):
    """What is wrong with the text of a host.json; None when it is whole, valid and holds the
    masters whose pairing was confirmed."""
    try:
        store = json.loads(text)
    except ValueError as e:
        return f"not JSON: {e}"
    if not text.endswith("}\n"):
        return "no line feed after the object"
    masters = store.get("masters")
    if not isinstance(masters, dict):
        return "no masters"
    if confirmed - masters.keys():
        return f"masters paired and not revoked are gone: {sorted(confirmed - masters.keys())}"
    for key, m in masters.items():
        if m.get("id") != key or not re.fullmatch(r"[A-Za-z0-9_-]{43}", m.get("key", "")):
            return f"master {key} is not whole"
        if not isinstance(m.get("name"), str) or not isinstance(m.get("added"), str):
            return f"master {key} is not whole"
        rights = m.get("rights", {})
        if not all(isinstance(v, bool) for v in rights.values()):
            return f"master {key} has rights that are not true or false"
    secret = store.get("pairing_secret", "")
    if secret and not re.fullmatch(r"[0-9a-f]{128}", secret):
        return "the pairing secret is not 64 bytes in hexadecimal"
    idle = store.get("idle_minutes", 0)
    if not isinstance(idle, int) or idle < 0:
        return "the idle time-out is not a count of minutes"
    return None


class Resources:
    """The host's open descriptors, threads, RSS and child processes at one moment."""

    def __init__(self, at, sessions, pid):
        self.at, self.sessions = at, sessions
        self.fds = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f)
        self.threads = int(status["Threads"])
        self.rss = int(status["VmRSS"].split()[0]) / 1024
        self.children = len(children(pid))

    def __str__(self):
        return (f"{self.sessions} sessions, {self.fds} descriptors, {self.threads} threads, "
                f"{self.rss:.1f} MiB, {self.children} children")


class Figures:
    def __init__(self):
        self.sessions = 0
        self.first_picture = []
        self.resources = []
        self.broker_kills = 0
        self.broker_back = []
        self.agent_noticed, self.agent_video_back, self.agent_master_left = [], [], []
        self.files = self.files_whole = 0
        self.file_mib = 0
        self.cuts = []
        self.saved_before_cut = 0  # cut too late: the file was saved already
        self.master_kill_freed = []
        self.store_kills = self.store_valid = 0
        self.store_back = []
        self.stuck_masters = []  # masters still there a while after the owner disconnected

    def print(self, elapsed):
        print(f"\nsoak of {elapsed / 60:.1f} min (loopback, 640x480 Xvfb, engine x11)")
        print(f"\nsessions opened and closed: {self.sessions}; offer → first picture "
              f"{spread(self.first_picture, 'ms')}")
        print("\nthe host's resources after sessions (descriptors, threads, RSS, children)")
        print(f"{'time s':>7} {'sessions':>9} {'fds':>5} {'threads':>8} {'RSS MiB':>8} "
              f"{'children':>9}")
        rows = self.resources
        step = max(1, len(rows) // 12)
        for r in rows[::step] + ([rows[-1]] if rows and (len(rows) - 1) % step else []):
            print(f"{r.at:7.0f} {r.sessions:9} {r.fds:5} {r.threads:8} {r.rss:8.1f} "
                  f"{r.children:9}")
        if len(rows) >= 4:
            later = rows[len(rows) // 4:]  # past the warm-up
            print("after the first quarter: descriptors %d–%d, threads %d–%d, RSS %.1f–%.1f MiB"
                  % (min(r.fds for r in later), max(r.fds for r in later),
                     min(r.threads for r in later), max(r.threads for r in later),
                     min(r.rss for r in later), max(r.rss for r in later)))
        print(f"\nbroker killed and restarted: {self.broker_kills}; listening → host online "
              f"{spread(self.broker_back, 's')}")
        print(f"agent killed mid-session: {len(self.agent_noticed)}; kill → session ended "
              f"{spread(self.agent_noticed, 's')}; kill → first picture of the next session "
              f"{spread(self.agent_video_back, 's')}, within 2 s: "
              f"{sum(t <= 2 for t in self.agent_video_back)}/{len(self.agent_video_back)}; "
              f"kill → its master left {spread([t for t, _ in self.agent_master_left], 's')} "
              f"(exit statuses {sorted(set(s for _, s in self.agent_master_left))})")
        print(f"files: {self.files_whole}/{self.files} saved whole ({self.file_mib:.0f} MiB), "
              f"{len(self.cuts)} cuts at {' '.join('%.0f%%' % (100 * c) for c in self.cuts)} "
              f"of the file, {self.saved_before_cut} cut too late (saved already); master "
              f"killed → PC free {spread(self.master_kill_freed, 's')}")
        print(f"second host killed while its store was written: {self.store_kills}; host.json "
              f"whole and valid: {self.store_valid}/{self.store_kills}; kill → online again "
              f"{spread(self.store_back, 's')}")
        print(f"masters still there {GUARD} s after the owner disconnected them: "
              f"{len(self.stuck_masters)}")
        for shown in self.stuck_masters:
            print("\n  " + shown.replace("\n", "\n  "))


def spread(values, unit):
    """p50, p95 and max of the values, in `unit`."""
    if not values:
        return "(none)"
    ordered = sorted(values)
    p95 = ordered[min(len(ordered) - 1, int(0.95 * len(ordered)))]
    fmt = "%.0f" if unit == "ms" else "%.2f"
    return (f"p50 {fmt % statistics.median(ordered)} / p95 {fmt % p95} / max "
            f"{fmt % ordered[-1]} {unit}")


def wait_for_size(path, size, master):
    """Waits until the file holds at least `size` bytes; False when the master reported the
    file saved first. Looks every 5 ms: the cut point is the point, not an event."""
    limit = time.monotonic() + GUARD
    while time.monotonic() < limit:
        if "file sent:" in master.shown:
            return False
        try:
            if os.path.getsize(path) >= size:
                return True
        except FileNotFoundError:
            pass
        time.sleep(0.005)
    raise AssertionError(f"{path} did not reach {size} bytes\n{master.shown}")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return found


def arguments(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().decode().split("\0")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("programs", nargs=3, metavar="BROKER HOST MASTER")
    parser.add_argument("-minutes", type=float, default=10, help="how long to soak")
    parser.add_argument("-sessions", type=int, default=10, help="sessions in a row per round")
    parser.add_argument("-seed", type=int, default=None, help="seed of the random choices")
    args = parser.parse_args()
    PairedHostCase.BROKER, PairedHostCase.HOST, PairedHostCase.MASTER = args.programs
    MINUTES, SESSIONS = args.minutes, args.sessions
    SEED = args.seed if args.seed is not None else random.randrange(1 << 32)
    print(f"seed {SEED}", flush=True)
    result = unittest.TextTestRunner(verbosity=0).run(Soak("soak"))
    sys.exit(0 if result.wasSuccessful() else 1)
