// A file's identifier for the PC: the SHA-256 of its whole content, read a block at a time.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';
import { fileId } from '../src/session/files.js';

test('a file is known by the SHA-256 of its content, whatever its size', async () => {
  for (const size of [0, 1, (1 << 20) - 1, 1 << 20, (2 << 20) + 5]) {
    const bytes = Uint8Array.from({ length: size }, (_, i) => (i * 131 + 7) & 0xff);
    const seen = [];
    const id = await fileId(new Blob([bytes]), (done, total) => seen.push([done, total]));
    assert.equal(id, createHash('sha256').update(bytes).digest('hex'), `${size} bytes`);
    assert.deepEqual(seen.at(-1) ?? [0, 0], [size, size]);
  }
});
