// The windows-1252 code page as the server and the browser use it: the five bytes the code
// page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1 controls of the same
// number, so every byte round-trips.

const high = [
  0x20ac, 0x81,   0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
  0x2039, 0x0152, 0x8d,   0x017d, 0x8f,   0x90,   0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
  0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x9d,   0x017e, 0x0178,
];

const to_byte = new Map();
for (let b = 0; b < 256; ++b) to_byte.set(b >= 0x80 && b < 0xa0 ? high[b - 0x80] : b, b);

export function cp1252_char(byte) {
  return String.fromCodePoint(byte >= 0x80 && byte < 0xa0 ? high[byte - 0x80] : byte);
}

export function is_cp1252(text) {
  for (const ch of text)
    if (!to_byte.has(ch.codePointAt(0))) return false;
  return true;
}

// Bytes of the text; a character the code page lacks becomes "?", as the server narrows.
export function cp1252_bytes(text) {
  const out = [];
  for (const ch of text) out.push(to_byte.get(ch.codePointAt(0)) ?? 0x3f);
  return out;
}

const hex = (b) => '%' + b.toString(16).toUpperCase().padStart(2, '0');
const unreserved = (b) => (b >= 0x41 && b <= 0x5a) || (b >= 0x61 && b <= 0x7a) ||
    (b >= 0x30 && b <= 0x39) || b === 0x2d || b === 0x5f || b === 0x2e || b === 0x7e;

// Every byte but A-Z, a-z, 0-9, "-", "_", "." and "~" as "%XX": how a menu link carries an
// item, and how the legacy route forwards one.
export function percent_encode(text) {
  return cp1252_bytes(text).map((b) => (unreserved(b) ? String.fromCharCode(b) : hex(b))).join('');
}

// What the browser's URL parser makes of the query of a frame address in a windows-1252
// document: tabs and line breaks dropped; the query (up to a "#") with C0 controls, blank,
// '"', "#", "<", ">", "'" and everything above "~" percent-encoded in the document's
// encoding; a fragment after the "#" with its own set, always in UTF-8.
export function browser_query(text) {
  const clean = text.replace(/[\t\n\r]/g, '');
  const hash = clean.indexOf('#');
  const query = hash < 0 ? clean : clean.slice(0, hash);
  let out = '';
  for (const ch of query) {
    const c = ch.codePointAt(0);
    if (c <= 0x20 || c > 0x7e || '"<>\''.includes(ch)) {
      out += is_cp1252(ch) ? cp1252_bytes(ch).map(hex).join('') : percent_encode(`&#${c};`);
    } else {
      out += ch;
    }
  }
  if (hash < 0) return out;
  out += '#';
  for (const ch of clean.slice(hash + 1)) {
    const c = ch.codePointAt(0);
    out += c <= 0x20 || c > 0x7e || '"<>`'.includes(ch) ?
        [...new TextEncoder().encode(ch)].map(hex).join('') :
        ch;
  }
  return out;
}
