// The person's pointer and keyboard over the picture, sent to the PC on "control": the pointer
// as fractions of the PC's monitor, buttons, whole wheel notches, and the keys the PC knows by
// their physical place. Whatever is held is let go ("rel") when the page stops getting the
// keyboard: another window, another tab, focus elsewhere, the end of full screen.
import { Wheel, pictureRect, pointerAt } from './input.js';
import { keyName } from './keys.js';

// stage: the focusable element that holds the picture; video: the picture; send(message);
// monitor(): the { w, h } of the PC's monitor shown. Gives a function that stops listening.
export function attachInput(stage, video, send, monitor) {
  const wheel = new Wheel();
  const where = (e) => {
    const rect = pictureRect(video.getBoundingClientRect(), video.videoWidth, video.videoHeight);
    const { w, h } = monitor();
    return pointerAt(e.clientX, e.clientY, rect, w, h);
  };
  const move = (e) => send({ t: 'mm', ...where(e) });
  // A button pressed over the picture is released where the pointer then is, even outside it.
  const held = new Set();
  const press = (e) => {
    if (e.button < 0 || e.button > 4) return;
    e.preventDefault();
    stage.focus();
    held.add(e.button);
    move(e);
    send({ t: 'mb', b: e.button, d: true });
  };
  const letGo = (e) => {
    if (!held.delete(e.button)) return;
    e.preventDefault();
    move(e);
    send({ t: 'mb', b: e.button, d: false });
  };
  const key = (down) => (e) => {
    const c = keyName(e.code);
    if (!c) return;
    e.preventDefault();
    send({ t: 'key', c, d: down });
  };
  const release = () => {
    held.clear();
    send({ t: 'rel' });
  };
  const onWheel = (e) => {
    e.preventDefault();
    const notches = wheel.add(e.deltaX, e.deltaY, e.deltaMode);
    if (notches) send({ t: 'wh', ...notches });
  };
  const hidden = () => document.hidden && release();
  const noMenu = (e) => e.preventDefault();

  const on = [
    [stage, 'pointermove', move],
    [stage, 'mousedown', press],
    [window, 'mouseup', letGo],
    [stage, 'wheel', onWheel, { passive: false }],
    [stage, 'contextmenu', noMenu],
    [stage, 'auxclick', noMenu],
    [stage, 'keydown', key(true)],
    [stage, 'keyup', key(false)],
    [stage, 'blur', release],
    [window, 'blur', release],
    [document, 'visibilitychange', hidden],
    [document, 'fullscreenchange', release],
  ];
  for (const [target, type, fn, options] of on) target.addEventListener(type, fn, options);
  return () => {
    for (const [target, type, fn, options] of on) target.removeEventListener(type, fn, options);
  };
}
