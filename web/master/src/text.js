// Every sentence the page shows, in one place.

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
};
