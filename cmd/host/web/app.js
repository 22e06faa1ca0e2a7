// The settings page's behaviour: it reads everything from GET /api/state, refreshes every
// 5 seconds (which also keeps the settings server alive), and changes things only through the
// API. Every text from the server or a master goes in as text (textContent), never as markup.
'use strict';

const TOKEN = new URLSearchParams(location.search).get('t') || '';

const RIGHTS = [
  ['control', 'Clavier et souris'],
  ['clipboard', 'Presse-papiers'],
  ['files', 'Fichiers'],
  ['power', 'Verrouiller / redémarrer'],
  ['unattended', 'Sans accord sur place'],
];

const REASONS = new Map([
  ['closed', 'fermée par le master'],
  ['revoked', 'révoqué'],
  ['handover', 'main cédée'],
  ['idle', 'inactivité'],
  ['local', 'fermée sur ce PC'],
  ['restart', 'redémarrage'],
  ['not_confirmed', 'refusée sur ce PC'],
  ['no_confirm', 'personne pour accepter'],
  ['error', 'erreur'],
]);

const $ = (id) => document.getElementById(id);

let editing = false; // the name field has the focus
let pairing = 0;     // the pairing conversation followed, 0 for none
let pairings = 0;    // conversations started from this page
let pcId = '';
let refreshes = 0;   // refreshes started from this page

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Short date and time in French; "—" for a missing time.
function fmtDate(text) {
  const d = text ? new Date(text) : null;
  if (!d || isNaN(d)) return '—';
  return d.toLocaleString('fr-FR', { dateStyle: 'short', timeStyle: 'short' });
}

function fmtTime(text) {
  return new Date(text).toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit' });
}

// A call to the settings API: a GET without body, a POST of the body as JSON.
async function call(path, body) {
  const init = { headers: { 'X-Token': TOKEN, 'Content-Type': 'application/json' } };
  if (body !== undefined) {
    init.method = 'POST';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  let data = {};
  try {
    data = await res.json();
  } catch (e) {
    data = {};
  }
  if (data === null || typeof data !== 'object') data = {};
  if (!res.ok) throw new Error(data.error || res.statusText || 'HTTP ' + res.status);
  return data;
}

function showError(message) {
  $('error').textContent = message;
  $('error').hidden = !message;
}

// A user's action: the call, then a refresh; a failure shows in the error line.
async function action(perform) {
  showError('');
  try {
    await perform();
    await refresh();
  } catch (e) {
    showError(e.message);
  }
}

async function refresh() {
  // Refreshes overlap (an action's, the end of a pairing's, the periodic one): only the answer to
  // the latest one is shown, never an older one that arrives late.
  const mine = ++refreshes;
  const s = await call('/api/state');
  if (mine !== refreshes) return;
  const online = s.running && s.online;
  $('status-text').textContent = !s.running ? 'Service arrêté' : online ? 'En ligne' : 'Hors ligne';
  $('status').classList.toggle('online', online);
  $('status').classList.toggle('stopped', !s.running);
  $('service-warning').hidden = s.running;

  pcId = s.id;
  $('pc-id').textContent = s.id;
  if (!editing) $('name').value = s.name;
  if (document.activeElement !== $('idle')) $('idle').value = s.idle_minutes;

  $('password-state').textContent = s.password
    ? "Un mot de passe d'appairage est défini."
    : "Aucun mot de passe : l'appairage à distance est désactivé.";
  $('password-off').hidden = !s.password;
  $('files-dir').textContent = s.files_dir;
  $('version').textContent = s.version;

  if (s.session) {
    let text = `« ${s.session.name} » (${s.session.id}) contrôle ce PC depuis ${fmtDate(s.session.since)}.`;
    if (s.waiting > 0) text += ` ${s.waiting} master(s) en attente.`;
    $('session-text').textContent = text;
  }
  $('session-card').hidden = !s.session;

  renderMasters(s.masters || []);
  renderJournal(s.journal || []);
}

function renderMasters(masters) {
  $('masters').replaceChildren(...masters.map(masterItem));
  $('masters-empty').hidden = masters.length > 0;
}

function masterItem(m) {
  const who = el('div');
  who.append(
    el('div', 'master-name', m.name),
    el('div', 'meta', `${m.formatted_id} · empreinte ${m.fingerprint} · appairé le ` +
      `${fmtDate(m.added)} · dernière session ${fmtDate(m.last)}`));
  const revoke = el('button', 'link revoke', 'Révoquer');
  revoke.type = 'button';
  revoke.addEventListener('click', () => {
    const question = `Révoquer « ${m.name} » ? Sa session en cours sera coupée et il devra ` +
      'être appairé de nouveau.';
    if (confirm(question)) action(() => call('/api/revoke', { id: m.id }));
  });
  const head = el('div', 'master-head');
  head.append(who, revoke);

  const rights = el('div', 'rights');
  for (const [key, label] of RIGHTS) {
    const box = el('input');
    box.type = 'checkbox';
    box.checked = Boolean(m.rights[key]);
    box.dataset.right = key;
    box.addEventListener('change', () => {
      const next = {};
      for (const [k] of RIGHTS) next[k] = Boolean(m.rights[k]);
      next[key] = box.checked;
      action(() => call('/api/rights', { id: m.id, rights: next }));
    });
    const item = el('label', 'right');
    item.append(box, el('span', '', label));
    rights.append(item);
  }

  const li = el('li', 'master');
  li.dataset.id = m.id;
  li.append(head, rights);
  return li;
}

function renderJournal(entries) {
  const rows = entries.slice().reverse().map((e) => {
    const tr = el('tr');
    tr.append(el('td', '', fmtDate(e.start)), el('td', '', fmtDate(e.end)), el('td', '', e.name),
      el('td', '', REASONS.get(e.reason) ?? e.reason));
    return tr;
  });
  if (rows.length === 0) {
    const td = el('td', 'empty', 'Aucune session pour le moment.');
    td.colSpan = 4;
    rows.push(el('tr'));
    rows[0].append(td);
  }
  $('journal-rows').replaceChildren(...rows);
}

// Pairing: one conversation followed at a time; a conversation that is no longer the one
// followed ends its loop without touching the page.
function showAnswerButtons(shown) {
  $('pair-refuse').hidden = !shown;
  $('pair-allow').hidden = !shown;
}

function stopFollowing(which) {
  if (pairing === which) pairing = 0;
}

async function follow(which) {
  let from = 0;
  while (pairing === which) {
    let answer;
    try {
      answer = await call('/api/pair/events?from=' + from);
    } catch (e) {
      if (pairing === which) showError(e.message);
      stopFollowing(which);
      return;
    }
    if (pairing !== which) return;
    for (const ev of answer.events || []) {
      from++;
      onPairEvent(ev, which);
    }
    if (answer.done) stopFollowing(which);
  }
}

function onPairEvent(ev, which) {
  const text = $('pair-text');
  switch (ev.event) {
    case 'code':
      text.textContent = `Dans le master : « Ajouter un PC », ID ${pcId}, puis ce code ` +
        `(valable jusqu'à ${fmtTime(ev.expires)}, une seule fois) :`;
      $('pair-code').textContent = ev.code;
      break;
    case 'attempt':
      text.textContent = `Essai ${ev.attempts}/5 de « ${ev.name} »…`;
      break;
    case 'request':
      $('pair-code').textContent = '';
      text.textContent = `Autoriser « ${ev.name} » (${ev.id}) à contrôler ce PC ? Vérifiez que ` +
        `le master affiche la même empreinte : ${ev.fingerprint}`;
      showAnswerButtons(true);
      break;
    case 'done':
      showAnswerButtons(false);
      $('pair-code').textContent = '';
      text.textContent = ev.ok ? `« ${ev.name} » est appairé.` : 'Appairage non abouti.';
      stopFollowing(which);
      refresh().catch(() => {});
      break;
    case 'expired':
      text.textContent = 'Le code a expiré.';
      $('pair-code').textContent = '';
      stopFollowing(which);
      break;
  }
}

function answerPairing(ok) {
  action(async () => {
    showAnswerButtons(false);
    await call('/api/pair/answer', { ok });
  });
}

$('pair-start').addEventListener('click', () => action(async () => {
  await call('/api/pair/start', {});
  $('pair-box').hidden = false;
  showAnswerButtons(false);
  $('pair-text').textContent = "Ouverture d'un code…";
  $('pair-code').textContent = '';
  pairing = ++pairings;
  follow(pairing);
}));
$('pair-allow').addEventListener('click', () => answerPairing(true));
$('pair-refuse').addEventListener('click', () => answerPairing(false));
$('pair-close').addEventListener('click', () => action(async () => {
  pairing = 0;
  $('pair-box').hidden = true;
  await call('/api/pair/cancel', {});
}));

$('name').addEventListener('focus', () => { editing = true; });
$('name').addEventListener('blur', () => { editing = false; });
$('name-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  action(() => call('/api/name', { name: $('name').value }));
});
$('idle-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  // An empty or malformed field gives null, which the server refuses.
  const minutes = $('idle').valueAsNumber;
  action(() => call('/api/idle', { minutes: Number.isNaN(minutes) ? null : minutes }));
});
$('password-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const password = $('password').value;
  action(async () => {
    try {
      await call('/api/password', { password });
    } finally {
      $('password').value = '';
    }
  });
});
$('password-off').addEventListener('click', () => action(() => call('/api/password', { password: '' })));
$('disconnect').addEventListener('click', () => action(() => call('/api/disconnect', {})));

refresh().catch((e) => showError(e.message));
setInterval(() => { refresh().catch(() => {}); }, 5000);
