#!/usr/bin/python3
"""Runs the pairing exchange between pairing_peer and an independent implementation.

The independent side is written here with PyNaCl's edwards25519 operations, hashlib's scrypt
and SHA-256, and HMAC-SHA256 from hmac (HKDF spelled out with it). It plays side A against the
C++ side B and side B against the C++ side A; both confirmations must verify and both sides
must agree on the shared key. All random bytes are fixed, so every run is the same.

usage: interop_test.py PATH_TO_PAIRING_PEER
"""

import hashlib
import hmac
import struct
import subprocess
import sys
import unittest

from nacl import bindings as nb

M = bytes.fromhex("d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf")
N = bytes.fromhex("d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab")
# A point of order 8: adding it to a message changes the encoding but not 8 times the point.
TORSION8 = bytes.fromhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")

HOST_ID = "123456789"
ID_A = b"kestavine-remote master|AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA|laptop"
ID_B = b"kestavine-remote host|BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB|bureau"

PEER = None  # path of pairing_peer, from the command line


def derive_secret(purpose, device_id, secret):
    salt = f"kestavine-remote/pair/v1|{purpose}|{device_id}".encode()
    return hashlib.scrypt(secret.encode(), salt=salt, n=32768, r=8, p=1, dklen=64,
                          maxmem=64 << 20)


def random_bytes(label):
    return hashlib.sha512(label.encode()).digest()


def hkdf_sha256(ikm, info, length):
    prk = hmac.new(b"", ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def double(p):
    return nb.crypto_core_ed25519_add(p, p)


class Spake2:
    """One side of RFC 9382 SPAKE2 on edwards25519 with cofactor 8."""

    def __init__(self, side, secret, rand):
        self.side = side
        self.w = nb.crypto_core_ed25519_scalar_reduce(secret)
        self.x = nb.crypto_core_ed25519_scalar_reduce(rand)
        mask = M if side == "a" else N
        self.msg = nb.crypto_core_ed25519_add(
            nb.crypto_scalarmult_ed25519_base_noclamp(self.x),
            nb.crypto_scalarmult_ed25519_noclamp(self.w, mask))

    def finish(self, peer_msg):
        """Returns this side's confirmation value and the shared key Ke."""
        peer_mask = N if self.side == "a" else M
        minus_w = nb.crypto_core_ed25519_scalar_negate(self.w)
        t = nb.crypto_core_ed25519_add(peer_msg,
                                       nb.crypto_scalarmult_ed25519_noclamp(minus_w, peer_mask))
        k = nb.crypto_scalarmult_ed25519_noclamp(self.x, double(double(double(t))))
        msg_a, msg_b = (self.msg, peer_msg) if self.side == "a" else (peer_msg, self.msg)
        self.tt = b"".join(struct.pack("<Q", len(item)) + item
                           for item in (ID_A, ID_B, msg_a, msg_b, k, self.w))
        h = hashlib.sha256(self.tt).digest()
        ke, ka = h[:16], h[16:]
        kc = hkdf_sha256(ka, b"ConfirmationKeys", 32)
        kc_a, kc_b = kc[:16], kc[16:]
        self.kc_own, self.kc_peer = (kc_a, kc_b) if self.side == "a" else (kc_b, kc_a)
        return hmac.new(self.kc_own, self.tt, hashlib.sha256).digest(), ke

    def verify(self, confirm):
        want = hmac.new(self.kc_peer, self.tt, hashlib.sha256).digest()
        return hmac.compare_digest(want, confirm)


class Peer:
    """The C++ side, pairing_peer, spoken to one line at a time."""

    def __init__(self):
        self.proc = subprocess.Popen([PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def ask(self, *words):
        self.proc.stdin.write(" ".join(words) + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def ask_ok(self, *words):
        answer = self.ask(*words).split(" ")
        if answer[0] != "ok":
            raise AssertionError(f"{words[0]}: {' '.join(answer)}")
        return [bytes.fromhex(a) for a in answer[1:]]

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.wait(timeout=60)


class InteropTest(unittest.TestCase):

    def peer(self):
        p = Peer()
        self.addCleanup(p.close)
        return p

    def test_derive_secret_matches_hashlib_scrypt(self):
        p = self.peer()
        for purpose, secret in [("code", "K7M2Q9XZ"), ("password", "mot de passe très sûr")]:
            (got,) = p.ask_ok("derive", purpose, HOST_ID, secret.encode().hex())
            self.assertEqual(got, derive_secret(purpose, HOST_ID, secret), purpose)

    def exchange(self, py_side, py_code, cpp_code, tamper=lambda msg: msg):
        """Runs one exchange; `tamper` changes the message the Python side sends.

        Returns (C++ verify answer, Python verify result, Python Ke, C++ Ke)."""
        cpp_side = "b" if py_side == "a" else "a"
        py = Spake2(py_side, derive_secret("code", HOST_ID, py_code), random_bytes("python"))
        py.msg = tamper(py.msg)
        cpp_random = random_bytes("c++")
        cpp = self.peer()
        (cpp_msg,) = cpp.ask_ok("start", cpp_side,
                                derive_secret("code", HOST_ID, cpp_code).hex(), ID_A.hex(),
                                ID_B.hex(), cpp_random.hex())
        # Both implementations compute the same message from the same secret and random bytes.
        same = Spake2(cpp_side, derive_secret("code", HOST_ID, cpp_code), cpp_random)
        self.assertEqual(cpp_msg, same.msg)

        cpp_confirm, cpp_ke = cpp.ask_ok("finish", py.msg.hex())
        py_confirm, py_ke = py.finish(cpp_msg)
        return cpp.ask("verify", py_confirm.hex()), py.verify(cpp_confirm), py_ke, cpp_ke

    def test_sides_agree_both_ways(self):
        for py_side in ["a", "b"]:
            with self.subTest(python_side=py_side):
                cpp_verify, py_verify, py_ke, cpp_ke = self.exchange(py_side, "K7M2Q9XZ",
                                                                     "K7M2Q9XZ")
                self.assertEqual(cpp_verify, "ok")
                self.assertTrue(py_verify)
                self.assertEqual(py_ke, cpp_ke)

    def test_different_codes_fail_both_ways(self):
        for py_side in ["a", "b"]:
            with self.subTest(python_side=py_side):
                cpp_verify, py_verify, py_ke, cpp_ke = self.exchange(py_side, "K7M2Q9XZ",
                                                                     "K7M2Q9XY")
                self.assertEqual(cpp_verify, "error pairing: key confirmation failed")
                self.assertFalse(py_verify)
                self.assertNotEqual(py_ke, cpp_ke)

    def test_message_with_torsion_component_is_accepted(self):
        # The C++ side clears the cofactor, so a peer point outside the prime-order subgroup
        # gives the same shared point; the transcript holds the message as sent.
        for py_side in ["a", "b"]:
            with self.subTest(python_side=py_side):
                cpp_verify, py_verify, py_ke, cpp_ke = self.exchange(
                    py_side, "K7M2Q9XZ", "K7M2Q9XZ",
                    tamper=lambda msg: nb.crypto_core_ed25519_add(msg, TORSION8))
                self.assertEqual(cpp_verify, "ok")
                self.assertTrue(py_verify)
                self.assertEqual(py_ke, cpp_ke)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.split("\n\n")[-1].strip())
    PEER = sys.argv.pop(1)
    unittest.main(verbosity=2)
