// The browser master's entry: checks the browser and says what is missing, if anything.
import { missingFeatures } from './check.js';
import { text } from './text.js';

async function start() {
  const title = document.getElementById('check-title');
  const list = document.getElementById('check-missing');
  const missing = await missingFeatures();
  title.textContent = missing.length ? text.missing : text.ready;
  for (const sentence of missing) {
    const item = document.createElement('li');
    item.textContent = sentence;
    list.append(item);
  }
  document.body.dataset.check = missing.length ? 'missing' : 'ok';
}

start();
