"""Programs that end-to-end tests start, with their output collected as it comes."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading

# A guard against a hung test, in real time; every wait is for an event or some output.
GUARD = 60


class Program:
    """A program whose standard output and error a thread keeps collecting."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.shown = ""
        self.ended = False
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stdout.read1(4096), b""):
            with self.changed:
                self.shown += chunk.decode(errors="replace")
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def wait_for(self, pattern):
        """The first match of the regular expression in the output; None if it ended first."""
        with self.changed:
            self.changed.wait_for(lambda: self.ended or re.search(pattern, self.shown), GUARD)
            return re.search(pattern, self.shown)

    def type(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def wait(self):
        """The exit status once the program ends by itself."""
        try:
            return self.proc.wait(GUARD)
        finally:
            self.kill()

    def stop(self):
        """Signal 15, as a service manager stops a program; returns the exit status."""
        self.proc.send_signal(signal.SIGTERM)
        return self.wait()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(GUARD)
        self.proc.stdin.close()
        self.proc.stdout.close()


class Sandbox:
    """For a unittest.TestCase: a directory of the test's own for the programs' files, their
    environment, and the programs the test started, all ended at its end."""

    def sandbox(self, prefix, **env):
        """Call from setUp: the configuration under dir/data, the control socket under dir/run."""
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.mkdir(os.path.join(self.dir, "run"), 0o700)
        self.env = dict(os.environ, ProgramData=os.path.join(self.dir, "data"),
                        XDG_RUNTIME_DIR=os.path.join(self.dir, "run"), **env)
        self.programs = []
        self.addCleanup(self._end)

    def _end(self):
        for p in reversed(self.programs):
            p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *args, env=None):
        p = Program(list(args), env or self.env)
        self.programs.append(p)
        return p


def child_of(parent, word):
    """The process whose parent is `parent` and whose command line holds `word`."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                ppid = int(f.read().rsplit(b")", 1)[1].split()[1])
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if ppid == parent and word in args:
            return int(pid)
    raise AssertionError(f"no child of {parent} with {word!r}")
