// The byte encodings and text rules that the shared vectors do not cover.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fromBase64, fromBase64Url, fromHex, toBase64, toBase64Url, toHex } from '../src/bytes.js';
import { cleanName, normalizeCode } from '../src/names.js';

test('writes and reads base64 as the host does, refusing what it refuses', () => {
  for (let n = 0; n <= 34; n++) {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 89 + n) & 0xff);
    assert.equal(toBase64(bytes), Buffer.from(bytes).toString('base64'));
    assert.equal(toBase64Url(bytes), Buffer.from(bytes).toString('base64url'));
    assert.deepEqual(fromBase64(toBase64(bytes)), bytes);
    assert.deepEqual(fromBase64Url(toBase64Url(bytes)), bytes);
  }
  for (const text of ['AQ', 'AQ=', 'AQ===', 'AR==', 'A===', 'AQ==AQ==', '-_8=', 'AQ== ']) {
    assert.equal(fromBase64(text), null, text);
  }
  for (const text of ['AQ==', 'AR', 'A', '+/8', 'AQ ']) {
    assert.equal(fromBase64Url(text), null, text);
  }
  assert.equal(toHex(fromHex('00ff7A')), '00ff7a');
  for (const text of ['0', '0g', ' 00']) assert.equal(fromHex(text), null, text);
});

test('takes codes in any letter case, with or without the hyphen', () => {
  for (const typed of ['ABCD-EF23', 'abcd-ef23', 'abcdef23', ' ABCD EF23 ']) {
    assert.equal(normalizeCode(typed), 'ABCDEF23', typed);
  }
  // Only ASCII letters change case, as on the host.
  assert.equal(normalizeCode('straße'), 'STRAßE');
});

test('names with lone surrogates clean to valid text', () => {
  assert.equal(cleanName('ab\uD800cd\uDFFF'), 'ab\uFFFDcd\uFFFD');
  assert.equal(cleanName('\uD83D\uDE00 x'), '\uD83D\uDE00 x');
});

test('every reason the PC gives for a failed pairing has a sentence of its own', async () => {
  const { pairingFailure, text } = await import('../src/text.js');
  const reasons = ['busy', 'no_code', 'locked', 'no_password', 'error', 'bad_code', 'refused',
    'no_answer', 'not_proven', 'wrong_pc', 'invalid_reply'];
  const said = new Set();
  for (const method of ['code', 'password']) {
    for (const reason of reasons) {
      const sentence = pairingFailure(reason, method);
      assert.notEqual(sentence, text.pairFailed.unknown(reason), reason);
      said.add(sentence);
    }
  }
  // "locked" and "bad_code" say what went wrong for each method.
  assert.equal(said.size, reasons.length + 2);
  assert.equal(pairingFailure('toString', 'code'), 'Pairing did not complete (toString).');
});

test('every way a session does not start or ends has a sentence of its own', async () => {
  const { sessionEnd, sessionFailure, text } = await import('../src/text.js');
  const refusals = ['not_allowed', 'no_desktop', 'not_confirmed', 'no_confirm', 'no_server',
    'offline',
    'not_proven', 'no_answer', 'no_route'];
  const said = new Set(refusals.map((reason) => sessionFailure({ reason })));
  for (const reason of refusals) {
    assert.notEqual(sessionFailure({ reason }), text.sessionFailed.unknown(reason), reason);
  }
  assert.equal(said.size, refusals.length);
  assert.match(sessionFailure({ reason: 'busy', by: 'Anna', since: 1700000000 }),
    /^The PC is in use by “Anna” since .*\d.*\.$/);
  assert.equal(sessionFailure({ reason: 'failed', detail: 'x' }),
    'The session could not start (x).');
  assert.equal(sessionFailure({ reason: 'toString' }), 'The PC refused the session (toString).');

  const ends = ['revoked', 'idle', 'local', 'restart', 'update', 'lost'];
  for (const reason of ends) {
    assert.notEqual(sessionEnd(reason), text.sessionEnded.unknown(reason), reason);
  }
  assert.equal(new Set(ends.map((reason) => sessionEnd(reason))).size, ends.length);
  assert.equal(sessionEnd('handover', 'Bob'), '“Bob” took over the PC: the session ended.');
  assert.equal(sessionEnd('constructor'), 'The PC ended the session (constructor).');
});
