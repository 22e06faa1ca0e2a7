// What the page remembers besides its key, in IndexedDB: the name the person gave this browser,
// and the paired PCs, each as { id, key, name, alias, paired, lastUsed } (the device ID, the PC's
// key text and its name as pairing gave them, the person's own name for it or "", and two times
// in milliseconds since the epoch, lastUsed 0 before the first session).
import { inStore } from './db.js';

export function loadName() {
  return inStore('settings', 'readonly', (s) => s.get('name'));
}

export function saveName(name) {
  return inStore('settings', 'readwrite', (s) => s.put(name, 'name'));
}

export async function listPcs() {
  const pcs = await inStore('pcs', 'readonly', (s) => s.getAll());
  return pcs.sort((a, b) => b.lastUsed - a.lastUsed || b.paired - a.paired);
}

// Reads the PC with this ID and writes what update(old) gives, in one transaction; old is
// undefined for a PC not stored, and nothing is written when update gives nothing.
function update(id, fn) {
  return inStore('pcs', 'readwrite', (s) => {
    const read = s.get(id);
    read.onsuccess = () => {
      const pc = fn(read.result);
      if (pc) s.put(pc);
    };
    return read;
  });
}

// Stores a PC that pairing proved and gives it back as stored; pairing again with the same PC
// keeps the person's alias.
export async function savePairedPc({ id, key, name, paired }) {
  let pc;
  await update(id, (old) => {
    pc = { id, key, name, alias: old?.alias ?? '', paired, lastUsed: old?.lastUsed ?? 0 };
    return pc;
  });
  return pc;
}

// The person's own name for a PC; "" gives it its own name back.
export function renamePc(id, alias) {
  return update(id, (pc) => pc && { ...pc, alias });
}

export function forgetPc(id) {
  return inStore('pcs', 'readwrite', (s) => s.delete(id));
}

// Notes that a session with the PC started now.
export function touchPc(id, now = Date.now()) {
  return update(id, (pc) => pc && { ...pc, lastUsed: now });
}
