// This browser's identity: an Ed25519 key pair made by WebCrypto, whose private half cannot be
// read out of the browser, kept in IndexedDB so that the device ID stays the same from visit to
// visit. Also checks signatures made by a host's key.
import { inStore } from './db.js';
import { deviceId, encodeKey } from './identity.js';

const ED25519 = { name: 'Ed25519' };

async function rawPublic(pair) {
  return new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey));
}

// The stored key pair, or a new one stored first. Two tabs that start at once keep the same key:
// the first stored wins and the other takes it.
export async function loadOrCreate() {
  const get = () => inStore('settings', 'readonly', (s) => s.get('keys'));
  let pair = await get();
  if (!pair) {
    const made = await crypto.subtle.generateKey(ED25519, false, ['sign', 'verify']);
    try {
      await inStore('settings', 'readwrite', (s) => s.add(made, 'keys'));
    } catch (err) {
      if (err?.name !== 'ConstraintError') throw err;
    }
    pair = await get();
  }
  const publicKey = await rawPublic(pair);
  return {
    publicKey,
    keyText: encodeKey(publicKey),
    deviceId: deviceId(publicKey),
    // Plain Ed25519 over bytes: a 64-byte signature.
    sign: async (bytes) =>
      new Uint8Array(await crypto.subtle.sign(ED25519, pair.privateKey, bytes)),
  };
}

// Whether signature (bytes) is Ed25519's over data with the 32-byte public key.
export async function verifySignature(publicKey, signature, data) {
  if (signature.length !== 64) return false;
  const key = await crypto.subtle.importKey('raw', publicKey, ED25519, false, ['verify']);
  return crypto.subtle.verify(ED25519, key, signature, data);
}
