// Whether a session answer comes from the PC this browser paired with: sent by its ID, with the
// key pairing stored for it, for this session, and signed by that key over its description.
import { fromBase64, utf8 } from '../bytes.js';
import { decodeKey } from '../identity.js';
import { verifySignature } from '../keystore.js';

// The bytes a session description is signed over ("offer" or "answer").
export function signedSdp(kind, session, sdp) {
  return utf8(`kestavine-remote/sdp/v1:${kind}:${session}:${sdp}`);
}

// signal: { from, fromKey, payload } as the broker delivered it; pc: the stored { id, key }.
export async function provenAnswer(signal, pc, session) {
  const m = signal.payload;
  if (signal.from !== pc.id || signal.fromKey !== pc.key) return false;
  if (m?.kind !== 'answer' || m.session !== session || typeof m.sdp !== 'string' || !m.sdp) {
    return false;
  }
  const sig = typeof m.sig === 'string' ? fromBase64(m.sig) : null;
  if (!sig || sig.length !== 64) return false;
  return verifySignature(decodeKey(pc.key), sig, signedSdp('answer', session, m.sdp));
}
