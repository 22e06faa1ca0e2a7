// Pairing with a PC over the broker, as the master (side A of the exchange): by a code that the
// PC's owner opened, or by the PC's pairing password. The PC is stored only when the PC proved
// that it knows the same secret and its "pair_done" says it stored this browser.
import { fromBase64, toBase64, toHex } from './bytes.js';
import { decodeKey, deviceId } from './identity.js';
import { cleanName, normalizeCode } from './names.js';
import { Spake2, deriveSecret, identityA, identityB } from './spake2.js';

// The PC waits up to 2 minutes for its owner's answer; a little more for the messages.
const ANSWER_MS = 150000;

const CODE = /^[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{8}$/;

// Why a pairing did not complete: one of the PC's reasons ("busy", "no_code", "locked",
// "no_password", "error", "bad_code", "refused") or the page's own ("no_answer", "not_proven",
// "wrong_pc", "invalid_reply").
export class PairingError extends Error {
  constructor(reason) {
    super(`pairing: ${reason}`);
    this.reason = reason;
  }
}

// Whether a typed code (in any case, with or without the hyphen) can be a code at all.
export function isCode(typed) {
  return CODE.test(normalizeCode(typed));
}

function randomBytes(n) {
  return crypto.getRandomValues(new Uint8Array(n));
}

// Pairs with the PC hostId (9 digits). method: "code" or "password"; secret as typed.
// onStep(step, value) follows the progress: ("deriving", 0..1) while the secret is derived,
// ("sent") once the PC has the first message, ("confirmed") once this side's confirmation went
// out (for a code, the PC then asks its owner).
// Resolves with { id, key, name, paired } to store; throws a PairingError or the broker's error.
export async function pair({ broker, keys, name, hostId, method, secret, onStep }) {
  const typed = method === 'code' ? normalizeCode(secret) : secret;
  const derived = await deriveSecret(method, hostId, typed, (p) => onStep('deriving', p));
  const spake = new Spake2('a', derived, randomBytes(64));
  const session = toHex(randomBytes(16));
  // The PC cleans the name it gets, and a cleaned name may clean further: both sides then use
  // the name cleaned once more.
  const sent = cleanName(name);
  const idA = identityA(keys.keyText, cleanName(sent));

  const messages = [];
  let wake = null;
  const unlisten = broker.onSignal((s) => {
    if (s.from !== hostId || s.payload?.session !== session) return;
    messages.push(s);
    wake?.();
  });
  const next = () =>
    new Promise((resolve, reject) => {
      if (messages.length) return resolve(messages.shift());
      const timer = setTimeout(() => {
        wake = null;
        reject(new PairingError('no_answer'));
      }, ANSWER_MS);
      wake = () => {
        wake = null;
        clearTimeout(timer);
        resolve(messages.shift());
      };
    });

  try {
    const start = { kind: 'pair_start', session, method, name: sent, msg: toBase64(spake.msg) };
    await broker.send(hostId, start);
    onStep('sent');
    let replied = false;
    let proven = null;
    for (;;) {
      const { fromKey, payload: m } = await next();
      if (m.kind === 'pair_reply' && !replied) {
        replied = true;
        proven = await confirm(broker, spake, m, { hostId, fromKey, idA, session });
        onStep('confirmed');
      } else if (m.kind === 'pair_done') {
        if (!m.ok) throw new PairingError(typeof m.reason === 'string' ? m.reason : 'error');
        // A PC that says yes without having proved the secret is not the PC.
        if (!proven) throw new PairingError('not_proven');
        return { id: hostId, key: proven.key, name: proven.name, paired: Date.now() };
      }
    }
  } finally {
    unlisten();
  }
}

// Answers the PC's "pair_reply" with this side's confirmation; gives the PC's key text and name
// when the PC's own confirmation holds, else null (the confirmation still goes out, so that the
// PC ends its pending pairing at once with "bad_code").
async function confirm(broker, spake, reply, { hostId, fromKey, idA, session }) {
  let key;
  try {
    key = decodeKey(fromKey);
  } catch {
    throw new PairingError('wrong_pc');
  }
  if (deviceId(key) !== hostId) throw new PairingError('wrong_pc');
  const msg = typeof reply.msg === 'string' ? fromBase64(reply.msg) : null;
  const theirs = typeof reply.confirm === 'string' ? fromBase64(reply.confirm) : null;
  // An empty name is left out of the message.
  const hostName = reply.name ?? '';
  if (!msg || !theirs || typeof hostName !== 'string') throw new PairingError('invalid_reply');
  let ours;
  try {
    // The PC put its name in its identity string exactly as the reply carries it.
    ours = spake.finish(msg, idA, identityB(fromKey, hostName));
  } catch {
    throw new PairingError('invalid_reply');
  }
  let proven = true;
  try {
    spake.verify(theirs);
  } catch {
    proven = false;
  }
  await broker.send(hostId, { kind: 'pair_confirm', session, confirm: toBase64(ours) });
  return proven ? { key: fromKey, name: hostName } : null;
}
