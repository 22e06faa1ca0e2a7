// The shared test vectors of tests/vectors/pairing.json, which the host's own tests read too:
// the browser master must give the same bytes.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { fromHex, toHex } from '../src/bytes.js';
import {
  decodeKey,
  deviceId,
  encodeKey,
  fingerprint,
  formatId,
  normalizeId,
} from '../src/identity.js';
import { cleanName, formatCode } from '../src/names.js';
import { Spake2, deriveSecret, identityA, identityB } from '../src/spake2.js';

const vectors = JSON.parse(
  readFileSync(new URL('../../../tests/vectors/pairing.json', import.meta.url), 'utf8'),
);

test('derives the secret of a code or a password', async () => {
  for (const c of vectors.derive_secret) {
    assert.equal(toHex(await deriveSecret(c.purpose, c.device_id, c.secret)), c.out, c.secret);
  }
});

test('derives IDs, key texts and fingerprints from keys', () => {
  for (const c of vectors.keys) {
    const key = fromHex(c.key);
    assert.equal(encodeKey(key), c.text);
    assert.deepEqual(decodeKey(c.text), key);
    assert.equal(deviceId(key), c.device_id);
    assert.equal(formatId(c.device_id), c.display_id);
    assert.equal(fingerprint(key), c.fingerprint);
  }
  for (const text of vectors.invalid_key_texts) {
    assert.throws(() => decodeKey(text), { message: 'identity: invalid public key' }, text);
  }
});

test('normalizes typed IDs, cleans names and shows codes', () => {
  for (const c of vectors.normalize_id) {
    if (c.id) {
      assert.equal(normalizeId(c.text), c.id, c.text);
    } else {
      assert.throws(() => normalizeId(c.text), { message: 'identity: a device ID has 9 digits' });
    }
  }
  for (const c of vectors.clean_name) assert.equal(cleanName(c.name), c.clean, JSON.stringify(c));
  for (const c of vectors.format_code) assert.equal(formatCode(c.code), c.shown);
});

test('runs the exchanges byte for byte', () => {
  for (const e of vectors.exchanges) {
    assert.equal(identityA(e.key_a, e.name_a), e.id_a);
    assert.equal(identityB(e.key_b, e.name_b), e.id_b);
    const a = new Spake2('a', fromHex(e.secret_a), fromHex(e.random_a));
    const b = new Spake2('b', fromHex(e.secret_b), fromHex(e.random_b));
    assert.equal(toHex(a.msg), e.msg_a);
    assert.equal(toHex(b.msg), e.msg_b);
    const confirmA = a.finish(b.msg, e.id_a, e.id_b);
    const confirmB = b.finish(a.msg, e.id_a, e.id_b);
    assert.equal(toHex(confirmA), e.confirm_a);
    assert.equal(toHex(confirmB), e.confirm_b);
    assert.equal(toHex(a.ke), e.ke_a);
    assert.equal(toHex(b.ke), e.ke_b);
    const failed = { message: 'pairing: key confirmation failed' };
    if (e.agree) {
      a.verify(confirmB);
      b.verify(confirmA);
    } else {
      assert.throws(() => a.verify(confirmB), failed);
      assert.throws(() => b.verify(confirmA), failed);
    }
  }
});

test('refuses invalid peer messages and accepts points with a torsion part', () => {
  const e = vectors.exchanges[0];
  const sideA = () => new Spake2('a', fromHex(e.secret_a), fromHex(e.random_a));
  for (const c of vectors.invalid_peer_messages) {
    const a = sideA();
    assert.throws(
      () => a.finish(fromHex(c.msg), e.id_a, e.id_b),
      { message: 'pairing: invalid peer message' },
      c.what,
    );
    // A refused message leaves the state waiting for a good one.
    assert.equal(toHex(a.finish(fromHex(e.msg_b), e.id_a, e.id_b)), e.confirm_a, c.what);
  }
  for (const c of vectors.accepted_peer_messages) {
    const a = sideA();
    assert.equal(toHex(a.finish(fromHex(c.msg), e.id_a, e.id_b)), c.confirm_a, c.what);
    assert.equal(toHex(a.ke), c.ke_a, c.what);
  }
});
