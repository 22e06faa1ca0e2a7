// Where the pointer is on the PC's screen, and how many wheel notches a scroll is: the picture is
// shown whole inside its box (object-fit: contain), with bands beside or above it when the shapes
// differ.

// The part of a box of the page (a DOMRect-like { left, top, width, height }) that a picture of
// videoWidth × videoHeight fills when shown whole and centred.
export function pictureRect(box, videoWidth, videoHeight) {
  if (!videoWidth || !videoHeight) return box;
  const scale = Math.min(box.width / videoWidth, box.height / videoHeight);
  const width = videoWidth * scale;
  const height = videoHeight * scale;
  return {
    left: box.left + (box.width - width) / 2,
    top: box.top + (box.height - height) / 2,
    width,
    height,
  };
}

function fraction(at, start, length, pixels) {
  if (pixels <= 1) return 0;
  const pixel = Math.min(pixels - 1, Math.max(0, Math.floor(((at - start) / length) * pixels)));
  // The PC multiplies back by pixels − 1 and drops the fraction: where the quotient rounded down,
  // the next number up names the same pixel and survives that.
  let x = pixel / (pixels - 1);
  if ((pixels - 1) * x < pixel) x += Number.EPSILON * x;
  return x;
}

// The pointer at (clientX, clientY) over the picture shown in `rect` (pictureRect's), as the
// fractions of the PC's monitor of width × height pixels that name the pixel under it: 0 the
// first pixel, 1 the last. A pointer beside the picture counts as on its nearest edge.
export function pointerAt(clientX, clientY, rect, width, height) {
  return {
    x: fraction(clientX, rect.left, rect.width, width),
    y: fraction(clientY, rect.top, rect.height, height),
  };
}

// What the browsers give for one notch of a wheel, by WheelEvent.deltaMode: pixels (Chromium
// scrolls 100 a notch), lines (Firefox, 3 a notch), pages.
const PER_NOTCH = [100, 3, 1];
const MOST_NOTCHES = 20;

// Adds up wheel events into whole notches; what is left over waits for the next event, so a
// touchpad's small steps still scroll. Down and right are positive, as on the PC.
export class Wheel {
  #x = 0;
  #y = 0;

  // The whole notches to send for this event, { dx, dy }, or null when there are none yet.
  add(deltaX, deltaY, deltaMode) {
    const per = PER_NOTCH[deltaMode] ?? PER_NOTCH[0];
    this.#x += deltaX / per;
    this.#y += deltaY / per;
    const dx = Math.trunc(this.#x);
    const dy = Math.trunc(this.#y);
    if (!dx && !dy) return null;
    this.#x -= dx;
    this.#y -= dy;
    const clamp = (n) => Math.max(-MOST_NOTCHES, Math.min(MOST_NOTCHES, n));
    return { dx: clamp(dx), dy: clamp(dy) };
  }
}
