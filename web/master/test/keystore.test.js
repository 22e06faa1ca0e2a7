// Checking a PC's signatures with its 32-byte key, as WebCrypto does in the page.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { verifySignature } from '../src/keystore.js';

test('a signature holds only for its own key and data, and only at 64 bytes', async () => {
  const ed25519 = { name: 'Ed25519' };
  const pair = await crypto.subtle.generateKey(ed25519, true, ['sign', 'verify']);
  const other = await crypto.subtle.generateKey(ed25519, true, ['sign', 'verify']);
  const key = new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey));
  const otherKey = new Uint8Array(await crypto.subtle.exportKey('raw', other.publicKey));
  const data = new TextEncoder().encode('kestavine-remote/sdp/v1:answer:0123:v=0');
  const signature = new Uint8Array(await crypto.subtle.sign(ed25519, pair.privateKey, data));

  assert.equal(await verifySignature(key, signature, data), true);
  assert.equal(await verifySignature(otherKey, signature, data), false);
  assert.equal(await verifySignature(key, signature, data.subarray(1)), false);
  assert.equal(await verifySignature(key, signature.subarray(0, 63), data), false);
  const changed = signature.slice();
  changed[5] ^= 1;
  assert.equal(await verifySignature(key, changed, data), false);
});
