// The dialog that adds a PC: its ID, then a code shown at the PC or the PC's pairing password.
// While the secret is derived (a second or so) a progress bar moves; then each step of the
// exchange is said, with this browser's fingerprint for the PC's owner to compare, and the end
// in a plain sentence. The dialog's data-state says where it is: "idle", "working", "failed" or
// "paired".
import { BrokerError } from '../broker.js';
import { decodeKey, fingerprint, formatId, normalizeId } from '../identity.js';
import { PairingError, isCode } from '../pairing.js';
import { pairingFailure, text } from '../text.js';
import { el } from './dom.js';

// pairWith({ hostId, method, secret, onStep }) pairs and stores the PC, resolving with it;
// online() tells whether the broker connection is up; ownFingerprint is this browser's.
export function openPairDialog({ pairWith, online, ownFingerprint }) {
  const id = el('input', { id: 'pair-id', type: 'text', inputmode: 'numeric', autocomplete: 'off',
    placeholder: text.idPlaceholder });
  const byCode = el('input', { id: 'by-code', type: 'radio', name: 'method', value: 'code',
    checked: true });
  const byPassword = el('input', { id: 'by-password', type: 'radio', name: 'method',
    value: 'password' });
  const secretLabel = el('label', { for: 'pair-secret', text: text.codeLabel });
  const secret = el('input', { id: 'pair-secret', type: 'text', autocomplete: 'off',
    autocapitalize: 'characters', spellcheck: 'false', placeholder: text.codePlaceholder });
  const progress = el('progress', { id: 'pair-progress', max: 1, value: 0, hidden: true });
  const step = el('p', { id: 'pair-step', class: 'step', hidden: true });
  const ownPrint = el('p', { id: 'pair-fingerprint', class: 'fingerprint', hidden: true });
  const error = el('p', { id: 'pair-error', class: 'error', role: 'alert', hidden: true });
  const done = el('p', { id: 'pair-done', class: 'success', role: 'status', hidden: true });
  const go = el('button', { id: 'pair-go', class: 'primary', type: 'submit', text: text.pair });
  const close = el('button', { id: 'pair-close', type: 'button', text: text.cancel });
  const fields = el('fieldset', { class: 'fields' },
    el('label', { for: 'pair-id', text: text.idLabel }), id,
    el('div', { class: 'methods', role: 'radiogroup' },
      el('label', { class: 'method' }, byCode, text.byCode),
      el('label', { class: 'method' }, byPassword, text.byPassword)),
    secretLabel, secret);
  const intro = el('p', { class: 'lead', text: text.pairIntro });
  const form = el('form', { id: 'pair-form', method: 'dialog' },
    el('h1', { text: text.pairTitle }),
    intro, fields, progress, step, ownPrint, error, done,
    el('div', { class: 'actions' }, go, close));
  const dialog = el('dialog', { id: 'pair-dialog', class: 'card', 'data-state': 'idle' }, form);

  const method = () => (byPassword.checked ? 'password' : 'code');
  for (const radio of [byCode, byPassword]) {
    radio.addEventListener('change', () => {
      const code = method() === 'code';
      secretLabel.textContent = code ? text.codeLabel : text.passwordLabel;
      secret.type = code ? 'text' : 'password';
      secret.placeholder = code ? text.codePlaceholder : '';
      secret.value = '';
    });
  }

  const say = (node, sentence) => {
    node.textContent = sentence;
    node.hidden = !sentence;
  };
  const fail = (sentence) => {
    say(error, sentence);
    dialog.dataset.state = 'failed';
  };

  function onStep(name, value) {
    progress.hidden = name !== 'deriving';
    if (name === 'deriving') progress.value = value;
    const code = method() === 'code';
    const confirmed = code ? text.confirmedCode : text.confirmedPassword;
    say(step, { deriving: text.deriving, sent: text.sent, confirmed }[name]);
    // The PC's owner compares this with what the PC shows before allowing this browser.
    say(ownPrint, name === 'confirmed' && code ? ownFingerprint : '');
  }

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    say(error, '');
    let hostId;
    try {
      hostId = normalizeId(id.value);
    } catch {
      return fail(text.badId);
    }
    const how = method();
    if (how === 'code' && !isCode(secret.value)) return fail(text.badCode);
    if (how === 'password' && !secret.value) return fail(text.noPassword);
    if (!online()) return fail(text.notOnline);

    dialog.dataset.state = 'working';
    fields.disabled = go.disabled = true;
    try {
      const pc = await pairWith({ hostId, method: how, secret: secret.value, onStep });
      say(step, '');
      say(ownPrint, '');
      say(done, text.paired(pc.name || formatId(pc.id), fingerprint(decodeKey(pc.key))));
      intro.hidden = fields.hidden = go.hidden = true;
      close.textContent = text.close;
      dialog.dataset.state = 'paired';
    } catch (err) {
      say(step, '');
      say(ownPrint, '');
      progress.hidden = true;
      fields.disabled = go.disabled = false;
      if (err instanceof PairingError) {
        fail(pairingFailure(err.reason, how));
      } else if (err instanceof BrokerError && err.code === 'offline') {
        fail(text.pcOffline(formatId(hostId)));
      } else {
        fail(text.pairFailed.unknown(err.message));
      }
    }
  });
  close.addEventListener('click', () => dialog.close());
  dialog.addEventListener('close', () => dialog.remove());

  document.body.append(dialog);
  dialog.showModal();
  id.focus();
  return dialog;
}
