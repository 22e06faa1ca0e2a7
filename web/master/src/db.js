// The page's IndexedDB database: "settings" holds single values by name (the key pair, the
// person's name), "pcs" the paired PCs by device ID. Every call is one transaction.

const NAME = 'kestavine-remote';
const VERSION = 1;

let opened = null;

// Listens rather than sets onsuccess, which the caller's work may use for a next step.
function promised(request) {
  return new Promise((resolve, reject) => {
    request.addEventListener('success', () => resolve(request.result));
    request.addEventListener('error', () => reject(request.error));
  });
}

export function openDb() {
  if (!opened) {
    const request = indexedDB.open(NAME, VERSION);
    request.onupgradeneeded = () => {
      request.result.createObjectStore('settings');
      request.result.createObjectStore('pcs', { keyPath: 'id' });
    };
    opened = promised(request);
  }
  return opened;
}

// Runs work(objectStore) in one transaction of `store` and gives its result once the transaction
// has committed, so a value is on disk when the promise settles.
export async function inStore(store, mode, work) {
  const tx = (await openDb()).transaction(store, mode);
  const done = new Promise((resolve, reject) => {
    tx.oncomplete = resolve;
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  });
  // Both settle, so a failed request does not leave the transaction's abort unhandled.
  const [result] = await Promise.all([promised(work(tx.objectStore(store))), done]);
  return result;
}
