// The pointer's place on the PC's screen, the wheel's notches and the keys the PC knows.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { Wheel, pictureRect, pointerAt } from '../src/session/input.js';
import { keyName } from '../src/session/keys.js';

test('the picture fills its box whole, centred, with bands where the shapes differ', () => {
  const box = { left: 10, top: 20, width: 1000, height: 800 };
  // Wider than the box: bands above and below.
  assert.deepEqual(pictureRect(box, 1280, 720), { left: 10, top: 138.75, width: 1000,
    height: 562.5 });
  // Taller: bands on the sides.
  assert.deepEqual(pictureRect(box, 800, 1600), { left: 310, top: 20, width: 400, height: 800 });
  // No picture yet: the box.
  assert.deepEqual(pictureRect(box, 0, 0), box);
});

test('the pointer names the pixel under it, the first as 0 and the last as 1', () => {
  // A 1280 × 720 monitor shown at half size from (100, 50).
  const rect = { left: 100, top: 50, width: 640, height: 360 };
  const cases = [
    // client x, y → pixel
    [100, 50, 0, 0],
    [100.4, 50.4, 0, 0],
    [100.5, 50.5, 1, 1],
    [420, 230, 640, 360],
    [739.9, 409.9, 1279, 719],
    // Beside the picture: its nearest edge.
    [90, 420, 0, 719],
    [800, 20, 1279, 0],
  ];
  // The PC takes the pixel as the whole part of x × 1279 (y × 719).
  const pixel = ({ x, y }) => [Math.trunc(x * 1279), Math.trunc(y * 719)];
  for (const [cx, cy, px, py] of cases) {
    const at = pointerAt(cx, cy, rect, 1280, 720);
    assert.deepEqual(pixel(at), [px, py], `${cx}, ${cy}`);
    assert.ok(Math.abs(at.x - px / 1279) < 1e-15 && Math.abs(at.y - py / 719) < 1e-15);
  }
  // A monitor shown larger than its size: every pixel reachable at its own place, also those
  // whose quotient rounds down (502 / 719 × 719 is 501.99999999999994).
  const big = { left: 0, top: 0, width: 1600, height: 900 };
  for (let p = 0; p < 1280; p++) {
    const at = pointerAt((p + 0.5) * 1.25, (Math.min(p, 719) + 0.5) * 1.25, big, 1280, 720);
    assert.deepEqual(pixel(at), [p, Math.min(p, 719)]);
    assert.ok(at.x <= 1 && at.y <= 1);
  }
});

test('wheel events become whole notches, the rest kept for later', () => {
  const table = [
    // events [deltaX, deltaY, deltaMode] → what is sent after each
    [[[0, 100, 0]], [{ dx: 0, dy: 1 }]],
    [[[0, -300, 0]], [{ dx: 0, dy: -3 }]],
    [[[0, 40, 0], [0, 40, 0], [0, 40, 0]], [null, null, { dx: 0, dy: 1 }]],
    [[[0, 3, 1], [6, 0, 1]], [{ dx: 0, dy: 1 }, { dx: 2, dy: 0 }]],
    [[[0, -1, 2]], [{ dx: 0, dy: -1 }]],
    [[[0, 5000, 0]], [{ dx: 0, dy: 20 }]],
    [[[-5000, 0, 0]], [{ dx: -20, dy: 0 }]],
    [[[0, 60, 0], [0, -30, 0], [0, 80, 0]], [null, null, { dx: 0, dy: 1 }]],
  ];
  for (const [events, sent] of table) {
    const wheel = new Wheel();
    assert.deepEqual(events.map((e) => wheel.add(...e)), sent, JSON.stringify(events));
  }
});

test('keys pass by the names the host knows, and only those', () => {
  const hostTable = readFileSync(new URL('../../../internal/desktop/keys.cc', import.meta.url),
    'utf8');
  const names = [...hostTable.matchAll(/\{"(\w+)", \d+\}/g)].map((m) => m[1]);
  assert.equal(names.length, 128);
  for (const name of names) assert.equal(keyName(name), name);
  assert.equal(keyName('OSLeft'), 'MetaLeft');
  assert.equal(keyName('OSRight'), 'MetaRight');
  for (const code of ['', 'keya', 'Fn', 'Lang1', 'BrowserBack', 'F25', 'Unidentified']) {
    assert.equal(keyName(code), null, code);
  }
});
