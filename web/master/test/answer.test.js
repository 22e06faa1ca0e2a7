// A session answer counts only when the paired PC's key signed it for this session.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { toBase64 } from '../src/bytes.js';
import { deviceId, encodeKey } from '../src/identity.js';
import { provenAnswer, signedSdp } from '../src/session/answer.js';

const ED25519 = { name: 'Ed25519' };

async function device() {
  const pair = await crypto.subtle.generateKey(ED25519, true, ['sign', 'verify']);
  const raw = new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey));
  const sign = async (bytes) =>
    toBase64(new Uint8Array(await crypto.subtle.sign(ED25519, pair.privateKey, bytes)));
  return { id: deviceId(raw), key: encodeKey(raw), sign };
}

test('only the paired PC’s signed answer to this session is taken', async () => {
  const pc = await device();
  const other = await device();
  const session = '00112233445566778899aabbccddeeff';
  const sdp = 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n';
  const answer = { kind: 'answer', session, sdp, sig: await pc.sign(signedSdp('answer', session,
    sdp)) };
  const from = (d, payload) => ({ from: d.id, fromKey: d.key, payload });
  const cases = [
    ['the PC’s signed answer', from(pc, answer), true],
    ['signed by another key', from(pc, { ...answer,
      sig: await other.sign(signedSdp('answer', session, sdp)) }), false],
    ['another device, signing itself', from(other, { ...answer,
      sig: await other.sign(signedSdp('answer', session, sdp)) }), false],
    ['another description', from(pc, { ...answer, sdp: sdp + 'a=x\r\n' }), false],
    ['another session', from(pc, { ...answer, session: session.replace('0', '1') }), false],
    ['signed as an offer', from(pc, { ...answer,
      sig: await pc.sign(signedSdp('offer', session, sdp)) }), false],
    ['not signed', from(pc, { ...answer, sig: undefined }), false],
    ['a short signature', from(pc, { ...answer, sig: answer.sig.slice(0, 84) + '==' }), false],
    ['not base64', from(pc, { ...answer, sig: answer.sig.replace(/.$/, '!') }), false],
    ['a refusal', from(pc, { kind: 'reject', session, reason: 'busy' }), false],
    ['the right key under another ID', { from: other.id, fromKey: pc.key, payload: answer }, false],
  ];
  for (const [what, signal, taken] of cases) {
    assert.equal(await provenAnswer(signal, pc, session), taken, what);
  }
});
