// What the page needs from the browser, checked once at start.
import { text } from './text.js';

// Makes a throwaway Ed25519 key in WebCrypto: the test that the algorithm is there.
async function hasEd25519() {
  try {
    await crypto.subtle.generateKey({ name: 'Ed25519' }, false, ['sign', 'verify']);
    return true;
  } catch {
    return false;
  }
}

// The sentences for what is missing; empty when the browser has everything.
export async function missingFeatures() {
  const missing = [];
  if (!globalThis.isSecureContext || !globalThis.crypto?.subtle) {
    missing.push(text.notSecure);
  } else if (!(await hasEd25519())) {
    missing.push(text.noEd25519);
  }
  if (!globalThis.indexedDB) missing.push(text.noStorage);
  if (!globalThis.RTCPeerConnection) missing.push(text.noWebRTC);
  return missing;
}
