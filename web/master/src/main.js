// The browser master's entry: checks the browser, loads this browser's key, asks for its name on
// the first visit, logs in to the broker that served the page and shows the paired PCs.
import { Broker, brokerUrl } from './broker.js';
import { missingFeatures } from './check.js';
import { fingerprint } from './identity.js';
import { loadOrCreate } from './keystore.js';
import { pair } from './pairing.js';
import { forgetPc, listPcs, loadName, renamePc, saveName, savePairedPc, touchPc } from './store.js';
import { text } from './text.js';
import { el } from './ui/dom.js';
import { openPairDialog } from './ui/pairDialog.js';
import { pcListCard, shownName } from './ui/pcList.js';
import { showSession } from './ui/session.js';
import { showConnection } from './ui/status.js';
import { thisBrowserCard } from './ui/thisBrowser.js';
import { askName } from './ui/welcome.js';

// Says on the check card what stops the page; true when nothing does.
async function browserReady() {
  const title = document.getElementById('check-title');
  const list = document.getElementById('check-missing');
  const missing = await missingFeatures();
  title.textContent = missing.length ? text.missing : text.ready;
  list.replaceChildren(...missing.map((sentence) => el('li', { text: sentence })));
  document.body.dataset.check = missing.length ? 'missing' : 'ok';
  return !missing.length;
}

// The broker keeps one login per key, so one tab of this browser at a time holds the connection;
// another tab waits, saying so, until the first one closes.
function oneTabAtATime(onWaiting) {
  const name = 'kestavine-remote/broker';
  const hold = (resolve) => (lock) => {
    if (!lock) return false;
    resolve();
    return new Promise(() => {}); // held for as long as the page lives
  };
  return new Promise((resolve) => {
    navigator.locks.request(name, { ifAvailable: true }, hold(resolve)).then((held) => {
      if (held !== false) return;
      onWaiting();
      navigator.locks.request(name, hold(resolve));
    });
  });
}

async function start() {
  if (!(await browserReady())) return;
  let keys;
  let name;
  try {
    keys = await loadOrCreate();
    name = await loadName();
  } catch (err) {
    document.getElementById('check-title').textContent = text.storageFailed(err.message);
    document.body.dataset.check = 'missing';
    return;
  }
  document.getElementById('check').hidden = true;
  const app = document.getElementById('app');
  if (!name) {
    document.body.dataset.view = 'welcome';
    name = await askName(app);
    await saveName(name);
  }

  let broker = null;
  const who = document.getElementById('who');
  let connection = null;
  const showState = (s) => {
    connection = s;
    showConnection(who, s, name);
  };

  const refresh = async () => {
    app.replaceChildren(
      pcListCard(await listPcs(), { onAdd, connect, rename, forget }),
      thisBrowserCard({ name, deviceId: keys.deviceId, fingerprint: fingerprint(keys.publicKey),
        rename: renameBrowser }));
    document.body.dataset.view = 'pcs';
  };
  const renameBrowser = async (newName) => {
    await saveName(newName);
    name = newName;
    if (broker) broker.name = newName;
    if (connection) showState(connection);
    await refresh();
  };
  const rename = async (id, alias) => {
    await renamePc(id, alias);
    await refresh();
  };
  const connect = (pc) => {
    showSession(app, { broker, keys, pc, title: shownName(pc),
      onStarted: () => touchPc(pc.id),
      onLeave: refresh });
  };
  const forget = async (id) => {
    await forgetPc(id);
    await refresh();
  };
  function onAdd() {
    openPairDialog({
      online: () => broker?.state === 'online',
      ownFingerprint: fingerprint(keys.publicKey),
      pairWith: async (how) => {
        const pc = await savePairedPc(await pair({ broker, keys, name, ...how }));
        await refresh();
        return pc;
      },
    });
  }
  await refresh();

  await oneTabAtATime(() => showState({ state: 'elsewhere' }));
  broker = new Broker(brokerUrl(location), keys, name, showState);
}

start();
