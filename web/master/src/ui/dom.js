// Builds page elements. Everything given as a child or as "text" goes in as text, never as
// markup, so names that come from the network cannot become part of the page.

// el('button', { class: 'primary', type: 'submit', on: { click: fn } }, 'Pair'): attributes
// by name, event handlers under "on", children as nodes or texts (null and false left out).
export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (name === 'on') {
      for (const [event, fn] of Object.entries(value)) e.addEventListener(event, fn);
    } else if (name === 'text') {
      e.textContent = value;
    } else if (value === true) {
      e.setAttribute(name, '');
    } else if (value !== false && value != null) {
      e.setAttribute(name, String(value));
    }
  }
  for (const child of children) {
    if (child !== null && child !== false && child !== undefined) e.append(child);
  }
  return e;
}

// Puts `view` in place of what `container` showed.
export function show(container, view) {
  container.replaceChildren(view);
}
