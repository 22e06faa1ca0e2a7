// Files sent to the PC on the "files" channel. A file is known by the SHA-256 of its content,
// reckoned first; the PC answers "start" with how much of that file it already holds, so a
// transfer that a lost connection broke off goes on from there in the next session with the
// same PC.
import { sha256 } from '@noble/hashes/sha2.js';
import { toHex } from '../bytes.js';

const CHUNK = 16384;
// Read from the file this much at a time.
const BLOCK = 1 << 20;
// Sending waits while the browser holds more than this, and goes on once it holds LOW.
const HIGH = 1 << 20;
const LOW = 256 << 10;

// Files not yet saved by each PC (by its ID), for the next session to finish.
const unfinished = new Map();

// The file's identifier: lower-case hex SHA-256 of its content. progress(done, total).
export async function fileId(file, progress = () => {}) {
  const hash = sha256.create();
  for (let at = 0; at < file.size; at += BLOCK) {
    hash.update(new Uint8Array(await file.slice(at, at + BLOCK).arrayBuffer()));
    progress(Math.min(at + BLOCK, file.size), file.size);
  }
  return toHex(hash.digest());
}

// Sends files to the PC with ID pcId over channel, one after the other. report(state) tells
// what happens: { state: 'checking' | 'sending', name, done, total }, { state: 'done', name }
// (the name the PC saved it under), { state: 'error', name, reason }, { state: 'cut', name }.
export class FileSender {
  constructor(pcId, channel, report) {
    this.pcId = pcId;
    this.channel = channel;
    this.report = report;
    this.queue = [];
    this.current = null;
    this.replies = [];
    channel.binaryType = 'arraybuffer';
    channel.bufferedAmountLowThreshold = LOW;
    channel.addEventListener('message', (e) => this.onMessage(e.data));
    channel.addEventListener('close', () => this.wake(null));
    const left = unfinished.get(pcId);
    if (left) this.queue.push(...left);
    const go = () => this.next();
    if (channel.readyState === 'open') go();
    else channel.addEventListener('open', go, { once: true });
  }

  // Queues files (File objects) to send.
  add(files) {
    this.queue.push(...[...files].map((file) => ({ file, id: null })));
    this.remember();
    if (this.channel.readyState === 'open') this.next();
  }

  remember() {
    const left = [this.current, ...this.queue].filter(Boolean);
    if (left.length) unfinished.set(this.pcId, left);
    else unfinished.delete(this.pcId);
  }

  onMessage(data) {
    if (typeof data !== 'string') return;
    let m;
    try {
      m = JSON.parse(data);
    } catch {
      return;
    }
    if (m && typeof m === 'object') this.wake(m);
  }

  // Hands a reply of the PC (or null: the channel closed) to the transfer waiting for it.
  wake(m) {
    const waiting = this.replies.shift();
    if (waiting) waiting(m);
    else if (m === null) this.closed = true;
  }

  reply() {
    if (this.closed || this.channel.readyState !== 'open') return Promise.resolve(null);
    return new Promise((resolve) => this.replies.push(resolve));
  }

  async next() {
    if (this.current || !this.queue.length) return;
    this.current = this.queue.shift();
    this.remember();
    const item = this.current;
    const { file } = item;
    const name = file.name;
    let outcome;
    try {
      outcome = await this.send(item);
    } catch (err) {
      outcome = { state: 'error', name, reason: String(err?.message ?? err) };
    }
    if (outcome.state === 'cut') {
      // Kept for the next session with this PC.
      this.report(outcome);
      return;
    }
    this.current = null;
    this.remember();
    this.report(outcome);
    this.next();
  }

  async send(item) {
    const { file } = item;
    const name = file.name;
    const total = file.size;
    if (!item.id) {
      this.report({ state: 'checking', name, done: 0, total });
      item.id = await fileId(file, (done) => this.report({ state: 'checking', name, done, total }));
    }
    const channel = this.channel;
    const cut = { state: 'cut', name };
    const start = { t: 'start', id: item.id, name };
    if (total) start.size = total;
    if (channel.readyState !== 'open') return cut;
    channel.send(JSON.stringify(start));
    const ready = await this.reply();
    if (!ready) return cut;
    if (ready.t === 'error') return { state: 'error', name, reason: String(ready.reason) };
    if (ready.t !== 'ready' || ready.id !== item.id) {
      return { state: 'error', name, reason: 'bad_reply' };
    }
    const from = Number.isSafeInteger(ready.offset) && ready.offset > 0 ? ready.offset : 0;
    if (from > total) return { state: 'error', name, reason: 'bad_reply' };
    for (let at = from; at < total; at += BLOCK) {
      const block = new Uint8Array(await file.slice(at, Math.min(at + BLOCK, total)).arrayBuffer());
      for (let i = 0; i < block.length; i += CHUNK) {
        if (channel.readyState !== 'open') return cut;
        if (channel.bufferedAmount > HIGH && !(await this.drained())) return cut;
        channel.send(block.subarray(i, i + CHUNK));
      }
      this.report({ state: 'sending', name, done: Math.min(at + BLOCK, total), total });
    }
    if (channel.readyState !== 'open') return cut;
    channel.send(JSON.stringify({ t: 'end', id: item.id }));
    const end = await this.reply();
    if (!end) return cut;
    if (end.t === 'done') return { state: 'done', name: String(end.name || name) };
    return { state: 'error', name, reason: String(end.reason || 'bad_reply') };
  }

  // Resolves true once the browser holds little enough to send more, false if the channel closed.
  drained() {
    const channel = this.channel;
    return new Promise((resolve) => {
      const done = (ok) => () => {
        channel.removeEventListener('bufferedamountlow', low);
        channel.removeEventListener('close', closed);
        resolve(ok);
      };
      const low = done(true);
      const closed = done(false);
      channel.addEventListener('bufferedamountlow', low);
      channel.addEventListener('close', closed);
    });
  }
}
