// The list of paired PCs: each with its name, ID, fingerprint, pairing date and last use, and
// buttons to rename or forget it (both asked inline, on the PC's own row).
import { decodeKey, fingerprint, formatId } from '../identity.js';
import { cleanName } from '../names.js';
import { text } from '../text.js';
import { el, show } from './dom.js';

const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

function when(ms) {
  return ms ? dateFormat.format(new Date(ms)) : text.never;
}

// The name the person sees: their own for the PC, else the PC's, else its ID.
export function shownName(pc) {
  return pc.alias || pc.name || formatId(pc.id);
}

function meta(pc) {
  return text.pcMeta(formatId(pc.id), fingerprint(decodeKey(pc.key)), when(pc.paired),
    when(pc.lastUsed));
}

// One PC's row. actions: { connect(pc), rename(id, alias), forget(id) }; after a rename or a
// forget the list is drawn again by whoever changed it.
function row(pc, actions) {
  const li = el('li', { class: 'pc', 'data-id': pc.id });
  const normal = () => show(li, el('div', { class: 'row' },
    el('div', { class: 'row-main' },
      el('div', { class: 'row-title pc-name', text: shownName(pc) }),
      el('div', { class: 'row-meta', text: meta(pc) })),
    el('div', { class: 'row-actions' },
      el('button', { class: 'primary connect', type: 'button', text: text.connect,
        on: { click: () => actions.connect(pc) } }),
      el('button', { class: 'rename', type: 'button', text: text.rename, on: { click: renaming } }),
      el('button', { class: 'forget', type: 'button', text: text.forget,
        on: { click: forgetting } }))));

  function renaming() {
    const input = el('input', { class: 'alias', type: 'text', maxlength: 64, value: shownName(pc),
      'aria-label': text.renameLabel(shownName(pc)) });
    const form = el('form', { class: 'row row-edit' },
      input,
      el('div', { class: 'row-actions' },
        el('button', { class: 'primary save', type: 'submit', text: text.save }),
        el('button', { class: 'cancel', type: 'button', text: text.cancel,
          on: { click: normal } })));
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const alias = cleanName(input.value);
      actions.rename(pc.id, alias === pc.name ? '' : alias);
    });
    show(li, form);
    input.focus();
    input.select();
  }

  function forgetting() {
    show(li, el('div', { class: 'row row-ask' },
      el('div', { class: 'row-main question', text: text.forgetQuestion(shownName(pc)) }),
      el('div', { class: 'row-actions' },
        el('button', { class: 'danger forget-yes', type: 'button', text: text.forgetYes,
          on: { click: () => actions.forget(pc.id) } }),
        el('button', { class: 'keep', type: 'button', text: text.keep, on: { click: normal } }))));
  }

  normal();
  return li;
}

// The card with the PCs. onAdd opens the pairing dialog.
export function pcListCard(pcs, { onAdd, ...actions }) {
  return el('section', { class: 'card', id: 'pcs' },
    el('div', { class: 'card-head' },
      el('h1', { text: text.pcsTitle }),
      el('button', { class: 'primary', id: 'add-pc', type: 'button', text: text.addPc,
        on: { click: onAdd } })),
    pcs.length
      ? el('ul', { class: 'pc-list' }, ...pcs.map((pc) => row(pc, actions)))
      : el('p', { class: 'empty', id: 'no-pcs', text: text.noPcs }));
}
