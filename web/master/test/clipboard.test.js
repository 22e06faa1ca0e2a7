// What the PC's clipboard is sent: the PC's limit on the text, the connection's on the message.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { CLIP_LIMIT, clipMessage } from '../src/session/clipboard.js';

test('a text goes to the PC within both limits, and never beyond them', () => {
  const full = 'é'.repeat(CLIP_LIMIT / 2);
  const message = (t) => JSON.stringify({ t: 'clip', text: t });
  for (const [t, max, sent] of [
    ['hi', 0, true],
    ['hi', Infinity, true],
    [full, 0, true],
    [full + '!', 0, false],
    [full, message(full).length + full.length, true],
    [full, 262144, false],
    ['a"b', message('a"b').length, true],
    ['a"b', message('a"b').length - 1, false],
  ]) {
    assert.equal(clipMessage(t, max), sent ? message(t) : null, `${t.length} chars, max ${max}`);
  }
});
