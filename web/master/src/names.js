// The text rules around device names and pairing codes, as the host applies them.

// Unicode's White_Space property, which String.prototype.trim does not follow (it also trims
// U+FEFF and leaves U+0085).
function isSpace(c) {
  return (
    (c >= 0x09 && c <= 0x0d) || c === 0x20 || c === 0x85 || c === 0xa0 || c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f ||
    c === 0x205f || c === 0x3000
  );
}

function isControl(c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

const MAX_NAME = 64;

// The characters (code points) of text; a lone surrogate becomes U+FFFD, as it would in UTF-8.
function characters(text) {
  return Array.from(text, (ch) => (/^[\uD800-\uDFFF]$/.test(ch) ? '\uFFFD' : ch));
}

function trimmed(chars) {
  const space = (ch) => isSpace(ch.codePointAt(0));
  let begin = 0;
  let end = chars.length;
  while (begin < end && space(chars[begin])) begin++;
  while (end > begin && space(chars[end - 1])) end--;
  return chars.slice(begin, end);
}

// The one rule for device names: trim white space at both ends, then drop the control
// characters U+0000-U+001F and U+007F-U+009F anywhere, then keep at most 64 code points. White
// space uncovered by dropping a control stays, so cleaning twice may change a name again.
export function cleanName(name) {
  const kept = trimmed(characters(name)).filter((ch) => !isControl(ch.codePointAt(0)));
  return kept.slice(0, MAX_NAME).join('');
}

// "ABCD-EFGH" for a code of 8 characters; any other text unchanged.
export function formatCode(code) {
  const chars = Array.from(code);
  return chars.length === 8 ? `${chars.slice(0, 4).join('')}-${chars.slice(4).join('')}` : code;
}

// A code as a person typed it: letter case, the display form's hyphen and spaces do not matter.
export function normalizeCode(text) {
  return text.replace(/[- ]/g, '').replace(/[a-z]/g, (c) => c.toUpperCase());
}
