// The card about this browser: the name PCs know it by (which the person may change), its ID
// and its fingerprint, which a PC shows its owner when this browser asks to pair.
import { formatId } from '../identity.js';
import { cleanName } from '../names.js';
import { text } from '../text.js';
import { el, show } from './dom.js';

// rename(name) stores a new name and gives a promise; the card is drawn again afterwards by
// whoever changed it.
export function thisBrowserCard({ name, deviceId, fingerprint, rename }) {
  const card = el('section', { class: 'card', id: 'this-browser' });
  const body = el('div');

  const normal = () => show(body, el('div', { class: 'row' },
    el('div', { class: 'row-main' },
      el('div', { class: 'row-title', id: 'browser-name', text: name }),
      el('div', { class: 'row-meta', id: 'browser-meta',
        text: text.browserMeta(formatId(deviceId), fingerprint) })),
    el('div', { class: 'row-actions' },
      el('button', { id: 'change-name', type: 'button', text: text.changeName,
        on: { click: changing } }))));

  function changing() {
    const input = el('input', { id: 'new-name', type: 'text', maxlength: 64, value: name,
      'aria-label': text.nameLabel });
    const form = el('form', { class: 'row row-edit' },
      input,
      el('div', { class: 'row-actions' },
        el('button', { class: 'primary', id: 'save-name', type: 'submit', text: text.save }),
        el('button', { type: 'button', text: text.cancel, on: { click: normal } })));
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const cleaned = cleanName(input.value);
      if (cleaned) rename(cleaned);
    });
    show(body, form);
    input.focus();
    input.select();
  }

  normal();
  card.append(el('h1', { text: text.thisBrowser }),
    el('p', { class: 'lead', text: text.browserNote }), body);
  return card;
}
