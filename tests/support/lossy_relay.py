"""A lossy UDP link on loopback, for tests and benchmarks that need a network that loses packets.

The relay stands between two peers A and B: each is told that the other lives at one of the
relay's two ports, and the relay carries datagrams across, dropping each one, in either
direction, with probability `loss` (which may change while it runs). A peer's datagrams reach
the other from the port that the other was told about, so ICE pairs the two relay addresses
and every packet of the session goes through the relay. A's address must be known first (it is
in the offer); B's may come later (in the answer); until then A's datagrams are dropped.

A thread of its own carries the datagrams; `close` ends it.
"""

import random
import selectors
import socket
import threading


class LossyRelay:

    def __init__(self, a, loss=0.0, seed=1):
        """a: (host, port) of peer A. The seeded generator makes the drops of a run
        repeatable for a given order of datagrams."""
        self.loss = loss
        self.dropped = 0
        self.carried = 0
        self._random = random.Random(seed)
        self._a, self._b = a, None
        # Datagrams B sends to a_side go out of b_side to A, and the other way round.
        self._a_side = self._bound()
        self._b_side = self._bound()
        self._wake, self._woken = socket.socketpair()
        self._thread = threading.Thread(target=self._carry, daemon=True)
        self._thread.start()

    @staticmethod
    def _bound():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        # Room for a burst of video while the thread waits for the interpreter.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        return s

    @property
    def a_address(self):
        """Where B must send to reach A."""
        return self._a_side.getsockname()

    @property
    def b_address(self):
        """Where A must send to reach B."""
        return self._b_side.getsockname()

    def connect_b(self, b):
        """b: (host, port) of peer B."""
        self._b = b

    def close(self):
        self._wake.send(b"x")
        self._thread.join()
        for s in (self._a_side, self._b_side, self._wake, self._woken):
            s.close()

    def _carry(self):
        with selectors.DefaultSelector() as selector:
            selector.register(self._a_side, selectors.EVENT_READ)
            selector.register(self._b_side, selectors.EVENT_READ)
            selector.register(self._woken, selectors.EVENT_READ)
            while True:
                for key, _ in selector.select():
                    if key.fileobj is self._woken:
                        return
                    data = key.fileobj.recv(65536)
                    if key.fileobj is self._a_side:  # from B
                        out, to = self._b_side, self._a
                    else:  # from A
                        out, to = self._a_side, self._b
                    if to is None or self._random.random() < self.loss:
                        self.dropped += 1
                        continue
                    self.carried += 1
                    try:
                        out.sendto(data, to)
                    except OSError:
                        pass  # the peer has gone; UDP loses the datagram as a network would
