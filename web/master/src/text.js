// Every sentence the page shows, in one place. Texts that name something take it as a
// parameter; the page puts them in as text, never as markup.

const quoted = (name) => `“${name}”`;

export const text = {
  checking: 'Checking this browser…',
  ready: 'This browser has everything Kestavine Remote needs.',
  missing: 'This browser cannot run Kestavine Remote:',
  notSecure:
    'The page must be opened over https (or on this computer, as localhost or 127.0.0.1): ' +
    'the browser keeps its keys locked away otherwise.',
  noEd25519:
    'It is too old: Kestavine Remote needs Chrome or Edge 137, Firefox 129 or Safari 17, or newer.',
  noStorage:
    'It does not let the page keep its key. Private windows often do this: open a normal window.',
  noWebRTC: 'It cannot open WebRTC connections, which carry the picture of the PC.',
  storageFailed: (err) => `This browser could not open the page's storage (${err}).`,

  // First visit: the name PCs will know this browser by.
  welcomeTitle: 'Welcome to Kestavine Remote',
  welcomeText:
    'Give this browser a name. The PCs you pair with show it to their owner, ' +
    'so choose one they will recognise, such as “Anna’s laptop”.',
  nameLabel: 'Name of this browser',
  nameEmpty: 'Type a name first.',
  continue: 'Continue',

  // The connection to the broker, in the bar.
  connecting: 'Connecting…',
  online: (name, id) => `${name} · ID ${id}`,
  elsewhere: 'Open in another tab or window: use that one, or close it to use this one.',
  offline: (why) => `Not connected (${why}). Trying again…`,
  brokerRefused: (code, message) => `the server refused: ${message || code}`,
  wrongWelcome: 'the server gave another ID than this browser’s key has',
  lostConnection: 'the connection was lost',

  // This browser.
  thisBrowser: 'This browser',
  browserNote:
    'PCs know this browser by its name and its fingerprint, which a PC shows its owner when ' +
    'you pair with it. A new name counts for the PCs you pair with afterwards.',
  browserMeta: (id, fingerprint) => `ID ${id} · fingerprint ${fingerprint}`,
  changeName: 'Change name',

  // The list of PCs.
  pcsTitle: 'Your PCs',
  noPcs: 'No PC yet. Add one with the ID and the code that the PC shows.',
  addPc: 'Add a PC',
  pcMeta: (id, fingerprint, paired, lastUsed) =>
    `ID ${id} · fingerprint ${fingerprint} · paired ${paired} · last used ${lastUsed}`,
  never: 'never',
  connect: 'Connect',
  rename: 'Rename',
  renameLabel: (name) => `New name for ${quoted(name)}`,
  save: 'Save',
  cancel: 'Cancel',
  forget: 'Forget',
  forgetQuestion: (name) =>
    `Forget ${quoted(name)}? To use it again, you will have to pair with it again.`,
  forgetYes: 'Forget it',
  keep: 'Keep it',

  // Pairing.
  pairTitle: 'Add a PC',
  pairIntro:
    'On the PC, open a pairing code (in its settings page, or with ' +
    '“kestavine-remote-host pair”), ' +
    'or ask its owner for its pairing password.',
  idLabel: 'ID of the PC',
  idPlaceholder: '123 456 789',
  byCode: 'With a code shown at the PC',
  byPassword: 'With the PC’s pairing password',
  codeLabel: 'Code',
  codePlaceholder: 'ABCD-EF23',
  passwordLabel: 'Pairing password',
  pair: 'Pair',
  close: 'Close',
  badId: 'An ID has 9 digits, as the PC shows it: 123 456 789.',
  badCode:
    'A code has 8 characters, as the PC shows it: ABCD-EF23. It never holds 0, 1, I or O ' +
    '(they would be too easy to mix up).',
  noPassword: 'Type the pairing password first.',
  notOnline: 'This page is not connected to the server yet. Wait a moment and try again.',
  deriving: 'Preparing the secret…',
  sent: 'Waiting for the PC…',
  confirmedCode:
    'The code is right. The PC now asks its owner to allow this browser, and shows a ' +
    'fingerprint that must be the same as this browser’s:',
  confirmedPassword: 'The password is right. Waiting for the PC to finish…',
  paired: (name, fingerprint) =>
    `Paired with ${quoted(name)}. The PC’s fingerprint is ${fingerprint}.`,
  pcOffline: (id) =>
    `The PC ${id} is not online. Check the ID, and that the PC is on and connected to the ` +
    'internet.',
  pairFailed: {
    busy: 'The PC is pairing with another device right now. Try again in two minutes.',
    no_code: 'The PC has no pairing code open, or it has expired. Open a new code at the PC.',
    locked_code:
      'This code has been tried five times and can no longer be used. Open a new code at the PC.',
    locked_password:
      'Too many attempts: pairing by password is locked on this PC for 15 minutes. ' +
      'Try again later, or use a code.',
    no_password:
      'This PC has no pairing password. Pair with a code that its owner opens at the PC.',
    error: 'The PC could not complete the pairing. Try again.',
    bad_code: 'Wrong code. Check the code shown at the PC and type it again.',
    bad_password: 'Wrong password. Check it with the PC’s owner and type it again.',
    refused: 'The PC’s owner did not allow this browser, or did not answer in time.',
    no_answer: 'The PC did not answer. Check the ID, and that the PC is on.',
    not_proven:
      'The answer did not prove that it comes from the PC you meant, so the PC was not added. ' +
      'Someone may be in the middle.',
    wrong_pc:
      'The answer came from another device than the PC with this ID, so the PC was not added. ' +
      'Someone may be in the middle.',
    invalid_reply: 'The PC’s answer could not be read. Try again.',
    unknown: (reason) => `Pairing did not complete (${reason}).`,
  },

  // A session.
  connectingTo: (name) => `Connecting to ${quoted(name)}…`,
  confirming: (name) =>
    `Waiting for the person at ${quoted(name)} to allow the session…`,
  backToList: 'Back to the list',
  keyFrame: 'Refresh the picture',
  qualityLabel: 'Picture',
  qualityModes: { auto: 'Automatic', speed: 'Smooth', quality: 'Sharp' },
  sas: 'Ctrl+Alt+Del',
  lock: 'Lock',
  restart: 'Restart',
  restartSure: 'Restart the PC?',
  fullScreen: 'Full screen',
  leaveFullScreen: 'Leave full screen',
  disconnect: 'Disconnect',
  sendClipboard: 'Send clipboard',
  clipFromPc: 'Copied at the PC (this browser did not let the page put it on your clipboard):',
  clipCopy: 'Copy',
  clipCopied: 'Copied.',
  clipSelect: 'Selected: copy it with your browser’s Copy.',
  clipToPc: 'This browser did not let the page read your clipboard. Paste the text here to send ' +
    'it to the PC:',
  clipSend: 'Send to the PC',
  clipSent: 'Sent to the PC’s clipboard.',
  clipTooLarge: 'This text is too large to send to the PC.',
  clipClose: 'Close',
  sendFiles: 'Send files',
  waitFree: 'Connect when it is free',
  waitingFree: 'Waiting for the PC to be free: the session starts then.',
  waitingOwn: 'That is this browser’s session that did not start; this one starts once the PC ' +
    'lets it go.',
  takeOver: 'Ask to take over',
  askingTakeover: 'Asking the person using the PC to hand it over…',
  takeoverFailed: {
    busy: 'The PC cannot be handed over right now. Try again in a moment.',
    refused: 'The person using the PC did not hand it over.',
    timeout: 'The person using the PC did not answer in time.',
  },
  handoverQuestion: (name, seconds) =>
    `${quoted(name)} asks to take over this PC. Hand it over? (${seconds} s)`,
  handOver: 'Hand over',
  keepIt: 'Keep it',
  monitorLabel: 'Monitor',
  monitorName: (m, i) => (m.name ? `${m.name} (${m.w}×${m.h})` : `Monitor ${i + 1}`),
  fileChecking: (name, percent) => `Checking ${quoted(name)}… ${percent}%`,
  fileSending: (name, percent) => `Sending ${quoted(name)} to the PC: ${percent}%`,
  fileDone: (name) => `Saved on the PC, in its download folder, as ${quoted(name)}.`,
  fileCut: (name) =>
    `The connection was lost while sending ${quoted(name)}: it goes on when you connect again.`,
  fileFailed: (name, why) => `${quoted(name)} was not sent: ${why}`,
  fileErrors: {
    not_allowed: 'the PC’s owner does not allow this browser to send files.',
    bad_request: 'the PC did not accept it (perhaps its name).',
    disk: 'the PC could not save it (its disk may be full).',
    checksum: 'it arrived damaged. Send it again.',
    bad_reply: 'the PC’s reply could not be read.',
  },
  sessionFailed: {
    busy: (by, since) => `The PC is in use by ${quoted(by)} since ${since}.`,
    not_allowed:
      'The PC does not accept this browser any more: its owner removed it. Pair with it again.',
    no_desktop:
      'The PC has no desktop to show right now (perhaps nobody is logged in). Try again later.',
    not_confirmed: 'The person at the PC did not allow the session, or did not answer in time.',
    no_confirm: 'Nobody at the PC could be asked to allow the session.',
    no_server: 'This page is not connected to the server yet. Wait a moment and try again.',
    offline: 'The PC is not online. Check that it is on and connected to the internet.',
    not_proven:
      'The answer did not come from the PC you paired with; the connection was refused ' +
      '(someone may be in the middle).',
    no_answer: 'The PC did not answer. Try again in a moment.',
    no_route:
      'No connection could be made between this browser and the PC: a network between them ' +
      'may block it.',
    failed: (detail) => `The session could not start (${detail}).`,
    unknown: (reason) => `The PC refused the session (${reason}).`,
  },
  sessionEnded: {
    revoked: 'The PC’s owner removed this browser: the session ended.',
    handover: (name) => `${quoted(name)} took over the PC: the session ended.`,
    idle: 'The session ended because it was not used for a long time.',
    local: 'The session was ended at the PC.',
    restart: 'The PC is restarting: the session ended.',
    update: 'Kestavine Remote stopped on the PC (for an update or a restart). Connect again ' +
      'in a moment.',
    lost: 'The connection to the PC was lost.',
    unknown: (reason) => `The PC ended the session (${reason}).`,
  },
};

const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

// The sentence for a session that did not start (a SessionError).
export function sessionFailure({ reason, by, since, detail }) {
  const f = text.sessionFailed;
  if (reason === 'busy') return f.busy(by, timeFormat.format(new Date(since * 1000)));
  if (reason === 'failed') return f.failed(detail);
  return Object.hasOwn(f, reason) && typeof f[reason] === 'string' ? f[reason] : f.unknown(reason);
}

// The sentence for a session that ended: the reason of the PC's "bye" (and the name it gives),
// or "lost" when the connection ended without one.
export function sessionEnd(reason, name) {
  const f = text.sessionEnded;
  if (reason === 'handover') return f.handover(name);
  return Object.hasOwn(f, reason) && typeof f[reason] === 'string' ? f[reason] : f.unknown(reason);
}

// What a transfer of a file to the PC is doing (a report of FileSender).
export function fileProgress({ state, name, done, total, reason }) {
  const percent = total ? Math.floor((done * 100) / total) : 100;
  if (state === 'checking') return text.fileChecking(name, percent);
  if (state === 'sending') return text.fileSending(name, percent);
  if (state === 'done') return text.fileDone(name);
  if (state === 'cut') return text.fileCut(name);
  const e = text.fileErrors;
  return text.fileFailed(name, Object.hasOwn(e, reason) ? e[reason] : `${reason}.`);
}

// The sentence for a pairing that did not complete, by reason and method.
export function pairingFailure(reason, method) {
  const f = text.pairFailed;
  if (reason === 'locked') return method === 'code' ? f.locked_code : f.locked_password;
  if (reason === 'bad_code') return method === 'code' ? f.bad_code : f.bad_password;
  return Object.hasOwn(f, reason) && typeof f[reason] === 'string' ? f[reason] : f.unknown(reason);
}
