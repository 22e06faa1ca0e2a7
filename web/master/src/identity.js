// Device identity as every device derives it: the 9-digit device ID of an Ed25519 public key,
// its display form, the key's text form and its fingerprint. Pure functions over bytes.
import { sha256 } from '@noble/hashes/sha2.js';
import { fromBase64Url, toBase64Url } from './bytes.js';

const KEY_BYTES = 32;

// SHA-256 of the key, its first 8 bytes as a big-endian number modulo 10^9, in 9 digits.
export function deviceId(publicKey) {
  const digest = sha256(publicKey);
  const n = new DataView(digest.buffer, digest.byteOffset, 8).getBigUint64(0, false);
  return (n % 1000000000n).toString().padStart(9, '0');
}

// "123 456 789" for 9 characters; any other text unchanged.
export function formatId(id) {
  return id.length === 9 ? `${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6)}` : id;
}

// An ID as a person typed it: ASCII white space around it and spaces inside do not matter.
// Throws for anything that is not then 9 ASCII digits.
export function normalizeId(text) {
  const id = text.replace(/^[ \t\n\v\f\r]+|[ \t\n\v\f\r]+$/g, '').replaceAll(' ', '');
  if (!/^[0-9]{9}$/.test(id)) throw new Error('identity: a device ID has 9 digits');
  return id;
}

export function encodeKey(publicKey) {
  return toBase64Url(publicKey);
}

// The 32 key bytes of a key text (base64url without "="), or throws.
export function decodeKey(text) {
  const key = fromBase64Url(text);
  if (!key || key.length !== KEY_BYTES) throw new Error('identity: invalid public key');
  return key;
}

// The first 6 bytes of the key's SHA-256 as "1A2B 3C4D 5E6F".
export function fingerprint(publicKey) {
  const hex = Array.from(sha256(publicKey).subarray(0, 6), (b) =>
    b.toString(16).padStart(2, '0').toUpperCase(),
  ).join('');
  return `${hex.slice(0, 4)} ${hex.slice(4, 8)} ${hex.slice(8)}`;
}
