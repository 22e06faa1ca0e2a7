// The exchange run live against the host's own implementation (pairing_peer, named by
// KR_PAIRING_PEER), with the browser master's code on either side, right and wrong secrets.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { after, test } from 'node:test';
import { sha512 } from '@noble/hashes/sha2.js';
import { fromHex, toHex, utf8 } from '../src/bytes.js';
import { cleanName } from '../src/names.js';
import { Spake2, deriveSecret, identityA, identityB } from '../src/spake2.js';

const PEER = process.env.KR_PAIRING_PEER;

// One pairing_peer process: one request line in, one answer line out.
class Peer {
  constructor() {
    this.child = spawn(PEER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.answers = createInterface({ input: this.child.stdout })[Symbol.asyncIterator]();
  }

  async ask(...words) {
    this.child.stdin.write(`${words.join(' ')}\n`);
    const { value, done } = await this.answers.next();
    assert.ok(!done, 'pairing_peer ended');
    const [status, ...rest] = value.split(' ');
    return { ok: status === 'ok', words: rest, line: value };
  }

  close() {
    this.child.stdin.end();
  }
}

const peers = [];
function newPeer() {
  const p = new Peer();
  peers.push(p);
  return p;
}
after(() => peers.forEach((p) => p.close()));

// Fixed "random" bytes, so every run is the same.
const seeded = (label) => sha512(utf8(label));

const hexText = (text) => toHex(utf8(text));

const needsPeer = { skip: !PEER && 'KR_PAIRING_PEER not set' };

test('derives the same secrets as the host', needsPeer, async () => {
  const peer = newPeer();
  for (const [purpose, id, secret] of [
    ['code', '555000111', 'Z2Z9AZ23'],
    ['password', '042042042', 'Ünïcödé pass phrase 🔑'],
  ]) {
    const theirs = await peer.ask('derive', purpose, id, hexText(secret));
    assert.ok(theirs.ok, theirs.line);
    assert.equal(toHex(await deriveSecret(purpose, id, secret)), theirs.words[0], secret);
  }
});

test('pairs with the host on either side', needsPeer, async () => {
  const idA = identityA('m'.repeat(43), cleanName(' \u0001 Portable d\u2019Anna\t'));
  const idB = identityB('h'.repeat(43), cleanName('\u0001 Büro'));
  const secret = seeded('secret');
  const other = seeded('other secret');
  const cases = [
    { ours: 'a', same: true },
    { ours: 'b', same: true },
    { ours: 'a', same: false },
    { ours: 'b', same: false },
  ];
  for (const [n, c] of cases.entries()) {
    const what = `our side ${c.ours}, ${c.same ? 'same' : 'different'} secret`;
    const theirSide = c.ours === 'a' ? 'b' : 'a';
    const ours = new Spake2(c.ours, secret, seeded(`ours ${n}`));
    const peer = newPeer();
    const started = await peer.ask(
      'start',
      theirSide,
      toHex(c.same ? secret : other),
      hexText(idA),
      hexText(idB),
      toHex(seeded(`theirs ${n}`)),
    );
    assert.ok(started.ok, started.line);
    const theirMsg = fromHex(started.words[0]);

    const finished = await peer.ask('finish', toHex(ours.msg));
    assert.ok(finished.ok, finished.line);
    const [theirConfirm, theirKe] = finished.words;
    const ourConfirm = ours.finish(theirMsg, idA, idB);

    const verified = await peer.ask('verify', toHex(ourConfirm));
    assert.equal(verified.ok, c.same, `${what}: ${verified.line}`);
    if (c.same) {
      ours.verify(fromHex(theirConfirm));
      assert.equal(toHex(ours.ke), theirKe, what);
    } else {
      assert.throws(() => ours.verify(fromHex(theirConfirm)), {
        message: 'pairing: key confirmation failed',
      });
      assert.notEqual(toHex(ours.ke), theirKe, what);
    }
  }
});
