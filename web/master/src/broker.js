// The page's connection to the broker that served it (WebSocket at "/ws" on the same origin):
// login with a signed challenge as a master, requests matched by "ref", signals from other
// devices, and a new connection with back-off whenever one ends.
//
// State changes go to onState({ state, deviceId, error }): state is "connecting", "online" or
// "offline" (waiting to try again; error says why, an Error or a BrokerError). Signals go to
// every listener added with onSignal(fn), as { from, fromKey, payload }, only when the sender's
// key derives to the sender's ID.
import { toBase64Url, utf8 } from './bytes.js';
import { decodeKey, deviceId } from './identity.js';

const MAX_FRAME = 65536;
const HANDSHAKE_MS = 15000;
const FIRST_WAIT_MS = 1000;
const LONGEST_WAIT_MS = 30000;

// A refusal from the broker, with its code ("offline", "bad_request", ...).
export class BrokerError extends Error {
  constructor(code, message) {
    super(`broker: ${code}: ${message}`);
    this.code = code;
  }
}

export function brokerUrl(location) {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
}

function parse(data) {
  if (typeof data !== 'string') throw new Error('broker: binary message');
  if (utf8(data).length > MAX_FRAME) throw new Error('broker: message too large');
  const m = JSON.parse(data);
  if (typeof m !== 'object' || m === null || typeof m.type !== 'string') {
    throw new Error('broker: invalid message');
  }
  return m;
}

export class Broker {
  #url;
  #keys;
  #onState;
  #ws = null;
  #refs = 0;
  #pending = new Map();
  #listeners = new Set();
  #wait = FIRST_WAIT_MS;

  // keys: from keystore.loadOrCreate(); name: how this browser is called, sent at each login
  // (a change takes effect at the next one).
  constructor(url, keys, name, onState) {
    this.#url = url;
    this.#keys = keys;
    this.name = name;
    this.#onState = onState;
    this.state = 'offline';
    // The STUN/TURN servers the broker named at the last login, as it wrote them.
    this.iceServers = [];
    this.#connect();
  }

  onSignal(fn) {
    this.#listeners.add(fn);
    return () => this.#listeners.delete(fn);
  }

  // Relays payload to device `to`; resolves once the broker took it. Throws a BrokerError when
  // the broker refuses, or an Error when not online or the connection ends first.
  send(to, payload) {
    if (this.state !== 'online') return Promise.reject(new Error('broker: not connected'));
    const ref = String(++this.#refs);
    return new Promise((resolve, reject) => {
      this.#pending.set(ref, { resolve, reject });
      this.#ws.send(JSON.stringify({ type: 'signal', ref, to, payload }));
    }).then((m) => {
      if (m.type === 'error') throw new BrokerError(m.code, m.message);
      if (m.type !== 'ack') throw new Error(`broker: unexpected "${m.type}" reply`);
    });
  }

  #setState(state, error) {
    this.state = state;
    this.#onState({ state, deviceId: state === 'online' ? this.#keys.deviceId : '', error });
  }

  #connect() {
    this.#setState('connecting');
    const ws = (this.#ws = new WebSocket(this.#url));
    let stage = 'challenge';
    const late = () => end(new Error('broker: no answer to the login'));
    const handshake = setTimeout(late, HANDSHAKE_MS);
    let ended = false;
    const end = (error) => {
      if (ended) return;
      ended = true;
      clearTimeout(handshake);
      ws.onmessage = ws.onclose = ws.onerror = null;
      ws.close();
      this.#ended(error);
    };
    ws.onerror = () => end(new Error('broker: connection failed'));
    ws.onclose = (e) => end(new Error(`broker: connection closed (${e.code})`));
    ws.onmessage = async (e) => {
      let m;
      try {
        m = parse(e.data);
      } catch (err) {
        return end(err);
      }
      if (stage === 'challenge') {
        if (m.type !== 'challenge' || typeof m.nonce !== 'string' || !m.nonce) {
          return end(new Error('broker: expected challenge'));
        }
        stage = 'welcome';
        const signature = await this.#keys.sign(utf8(`kestavine-remote/hello/v1:${m.nonce}`));
        if (ended) return;
        ws.send(JSON.stringify({
          type: 'hello',
          public_key: this.#keys.keyText,
          signature: toBase64Url(signature),
          role: 'master',
          name: this.name,
          version: 1,
        }));
      } else if (stage === 'welcome') {
        if (m.type === 'error') return end(new BrokerError(m.code, m.message));
        // A broker that names another ID for our key is not one to trust.
        if (m.type !== 'welcome' || m.device_id !== this.#keys.deviceId) {
          return end(new Error('broker: unexpected welcome'));
        }
        stage = 'online';
        clearTimeout(handshake);
        this.iceServers = Array.isArray(m.ice_servers) ? m.ice_servers : [];
        this.#wait = FIRST_WAIT_MS;
        this.#setState('online');
      } else if (m.type === 'signal') {
        this.#deliver(m);
      } else {
        const waiting = this.#pending.get(m.ref);
        this.#pending.delete(m.ref);
        waiting?.resolve(m);
      }
    };
  }

  #deliver(m) {
    let key;
    try {
      key = decodeKey(String(m.from_key));
    } catch {
      return;
    }
    if (deviceId(key) !== m.from) return;
    for (const fn of this.#listeners) fn({ from: m.from, fromKey: m.from_key, payload: m.payload });
  }

  #ended(error) {
    for (const { reject } of this.#pending.values()) reject(error);
    this.#pending.clear();
    this.#refs = 0;
    this.#setState('offline', error);
    setTimeout(() => this.#connect(), this.#wait);
    this.#wait = Math.min(this.#wait * 2, LONGEST_WAIT_MS);
  }
}
