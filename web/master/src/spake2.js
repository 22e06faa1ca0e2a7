// The SPAKE2 pairing exchange (RFC 9382 on edwards25519 with SHA-256, HKDF-SHA256 and
// HMAC-SHA256), byte for byte as the host runs it, and the derivation of its secret from a code
// or password. Pure: the caller supplies the 64 random bytes behind each side's scalar.
//
// The master plays side A: start() gives its message; the host's message and confirmation come
// back with the host's key and name, which complete the identity strings; finish() then gives
// the master's confirmation, and verify() checks the host's.
import { ed25519 } from '@noble/curves/ed25519.js';
import { bytesToNumberLE, equalBytes, numberToBytesLE } from '@noble/curves/utils.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { hmac } from '@noble/hashes/hmac.js';
import { scryptAsync } from '@noble/hashes/scrypt.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { concat, le64, utf8 } from './bytes.js';

const Point = ed25519.Point;
const L = Point.Fn.ORDER;

// The masks of RFC 9382, section 6, for edwards25519: M for side A, N for side B.
function constant(hex) {
  try {
    return Point.fromHex(hex);
  } catch {
    throw new Error('pairing: invalid SPAKE2 constant');
  }
}
const M = constant('d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf');
const N = constant('d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab');

// The 64-byte secret for a code or a password: scrypt (N 32768, r 8, p 1) of the secret as
// typed, salted with "kestavine-remote/pair/v1|<purpose>|<device ID>". onProgress gets 0..1.
export function deriveSecret(purpose, deviceId, secret, onProgress) {
  const salt = `kestavine-remote/pair/v1|${purpose}|${deviceId}`;
  return scryptAsync(utf8(secret), utf8(salt), { N: 32768, r: 8, p: 1, dkLen: 64, onProgress });
}

// The identity strings of the transcript, from texts exactly as given: the key texts and names
// after cleanName (the host's name exactly as its "pair_reply" gives it).
export function identityA(keyText, name) {
  return `kestavine-remote master|${keyText}|${name}`;
}

export function identityB(keyText, name) {
  return `kestavine-remote host|${keyText}|${name}`;
}

const invalidPeer = () => new Error('pairing: invalid peer message');
const badState = () => new Error('pairing: bad state');

// The peer's message as a point: the canonical encoding of a curve point outside the small-order
// subgroup, or throws.
function peerPoint(msg) {
  let y;
  try {
    y = Point.fromBytes(msg);
  } catch {
    throw invalidPeer();
  }
  if (!equalBytes(y.toBytes(), msg) || y.isSmallOrder()) throw invalidPeer();
  return y;
}

function item(bytes) {
  return concat(le64(bytes.length), bytes);
}

// One side ('a' or 'b') of one exchange.
export class Spake2 {
  #side;
  #w;
  #x;
  #tt = null;
  #kcOwn;
  #kcPeer;

  // secret: 64 bytes from deriveSecret; random: 64 bytes from a secure source.
  constructor(side, secret, random) {
    if (side !== 'a' && side !== 'b') throw new Error(`pairing: unknown side ${side}`);
    if (secret.length !== 64) throw new Error('pairing: secret must be 64 bytes');
    if (random.length !== 64) throw new Error('pairing: random bytes must be 64 bytes');
    this.#side = side;
    this.#w = bytesToNumberLE(secret) % L;
    this.#x = bytesToNumberLE(random) % L;
    // This side's message, x·G + w·M (side A) or x·G + w·N (side B).
    this.msg = Point.BASE.multiply(this.#x).add((side === 'a' ? M : N).multiply(this.#w)).toBytes();
    this.ke = null;
  }

  // Takes the other side's message and the identity strings, and returns this side's
  // confirmation value (32 bytes). Throws "pairing: invalid peer message" (the state stays
  // usable) or "pairing: bad state" once finished.
  finish(peerMsg, idA, idB) {
    if (this.#tt) throw badState();
    const y = peerPoint(peerMsg);
    // K = 8·x·(Y − w·Q) with Q the other side's mask, multiplied after clearing the cofactor.
    const q = this.#side === 'a' ? N : M;
    const t = y.subtract(q.multiply(this.#w)).clearCofactor();
    if (t.is0()) throw invalidPeer();
    const k = t.multiply(this.#x);
    if (k.is0()) throw invalidPeer();

    const [msgA, msgB] = this.#side === 'a' ? [this.msg, peerMsg] : [peerMsg, this.msg];
    const tt = concat(
      item(utf8(idA)),
      item(utf8(idB)),
      item(msgA),
      item(msgB),
      item(k.toBytes()),
      item(numberToBytesLE(this.#w, 32)),
    );
    const h = sha256(tt);
    const kc = hkdf(sha256, h.subarray(16), undefined, utf8('ConfirmationKeys'), 32);
    const [kcA, kcB] = [kc.slice(0, 16), kc.slice(16)];
    [this.#kcOwn, this.#kcPeer] = this.#side === 'a' ? [kcA, kcB] : [kcB, kcA];
    this.ke = h.slice(0, 16);
    this.#tt = tt;
    return hmac(sha256, this.#kcOwn, tt);
  }

  // Checks the other side's confirmation value in constant time; throws
  // "pairing: key confirmation failed" when it is wrong.
  verify(peerConfirm) {
    if (!this.#tt) throw badState();
    if (!equalBytes(hmac(sha256, this.#kcPeer, this.#tt), peerConfirm)) {
      throw new Error('pairing: key confirmation failed');
    }
  }
}
