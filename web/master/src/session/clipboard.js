// The clipboard shared with the PC, where the browser lets the page use it: the PC's copied text
// goes on this device's clipboard, and this device's text goes to the PC on a paste over the
// picture or with "Send clipboard". Where the browser says no, a panel shows the PC's text to
// copy by hand and takes a text to send.
import { utf8 } from '../bytes.js';
import { text } from '../text.js';
import { el } from '../ui/dom.js';

// The PC takes at most this many bytes of text.
export const CLIP_LIMIT = 262144;

// The "clip" message for t, or null when t or the message is too large: the PC's limit on the
// text, the connection's (maxMessageSize, bytes; 0 or Infinity when there is none) on the message.
export function clipMessage(t, maxMessageSize) {
  if (utf8(t).length > CLIP_LIMIT) return null;
  const message = JSON.stringify({ t: 'clip', text: t });
  if (maxMessageSize > 0 && utf8(message).length > maxMessageSize) return null;
  return message;
}

// The panel and the "Send clipboard" button for a session. send(message text) sends on
// "control"; maxMessageSize() gives the connection's limit. Gives { button, panel, received(t),
// paste(e) } for the session view to place and wire.
export function clipboardPanel(send, maxMessageSize) {
  const note = el('p', { id: 'clip-note', role: 'status' });
  const fromPc = el('pre', { id: 'clip-from-pc' });
  const copy = el('button', { id: 'clip-copy', type: 'button', text: text.clipCopy,
    on: { click: () => copyByHand() } });
  const fromPcPart = el('div', { class: 'clip-part', hidden: true },
    el('p', { text: text.clipFromPc }), fromPc, copy);
  const toPc = el('textarea', { id: 'clip-to-pc', rows: 3, 'aria-label': text.clipToPc });
  const toPcPart = el('div', { class: 'clip-part', hidden: true },
    el('p', { text: text.clipToPc }), toPc,
    el('button', { id: 'clip-send', type: 'button', text: text.clipSend,
      on: { click: () => offer(toPc.value) } }));
  const close = el('button', { id: 'clip-close', type: 'button', text: text.clipClose,
    on: { click: () => { panel.hidden = true; } } });
  const panel = el('div', { id: 'clip-panel', hidden: true },
    fromPcPart, toPcPart, note, close);
  const button = el('button', { id: 'send-clipboard', type: 'button', text: text.sendClipboard,
    on: { click: () => readAndSend() } });

  function say(sentence) {
    note.textContent = sentence;
    panel.hidden = false;
  }

  // Sends t to the PC's clipboard; true when it went.
  function offer(t) {
    const message = clipMessage(t, maxMessageSize());
    if (!message) {
      say(text.clipTooLarge);
      return false;
    }
    send(message);
    note.textContent = text.clipSent;
    return true;
  }

  async function readAndSend() {
    let t;
    try {
      t = await navigator.clipboard.readText();
    } catch {
      // Not allowed here: the person pastes the text into the panel instead.
      toPcPart.hidden = false;
      say('');
      toPc.focus();
      return;
    }
    if (offer(t)) panel.hidden = fromPcPart.hidden;
  }

  async function copyByHand() {
    try {
      await navigator.clipboard.writeText(fromPc.textContent);
      note.textContent = text.clipCopied;
    } catch {
      // Selected, for the browser's own Copy.
      getSelection().selectAllChildren(fromPc);
      note.textContent = text.clipSelect;
    }
  }

  // The PC's clipboard changed.
  async function received(t) {
    fromPc.textContent = t;
    try {
      await navigator.clipboard.writeText(t);
    } catch {
      fromPcPart.hidden = false;
      say('');
    }
  }

  // A paste over the picture sends the pasted text.
  function paste(e) {
    const t = e.clipboardData?.getData('text/plain');
    if (!t) return;
    e.preventDefault();
    offer(t);
  }

  return { button, panel, received, paste };
}
