// The first visit: the person names this browser, as the PCs will show it to their owners.
import { cleanName } from '../names.js';
import { text } from '../text.js';
import { el, show } from './dom.js';

// Shows the form in container; resolves with the name (cleaned as every device name is).
export function askName(container) {
  return new Promise((resolve) => {
    const input = el('input', {
      id: 'name', type: 'text', maxlength: 64, autocomplete: 'off',
    });
    const error = el('p', { class: 'error', id: 'name-error', role: 'alert', hidden: true });
    const form = el('form', { class: 'card', id: 'welcome' },
      el('h1', { text: text.welcomeTitle }),
      el('p', { class: 'lead', text: text.welcomeText }),
      el('label', { for: 'name', text: text.nameLabel }),
      input,
      error,
      el('div', { class: 'actions' },
        el('button', { class: 'primary', type: 'submit', text: text.continue })));
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const name = cleanName(input.value);
      if (!name) {
        error.textContent = text.nameEmpty;
        error.hidden = false;
        return;
      }
      resolve(name);
    });
    show(container, form);
    input.focus();
  });
}
