// The checks catch a broken page: copies of real pages with one value written unescaped (or
// the page's charset declared wrongly) are served by a small fixture server, and the same
// checks that pass on the real pages must fail on each copy. The untouched copy must pass,
// so that the failures come from the fault alone.
import assert from 'node:assert/strict';
import http from 'node:http';
import {after, before, describe, test} from 'node:test';

import {cp1252_bytes, percent_encode} from './lib/cp1252.mjs';
import {launch_browser, lay_out_site, MOUNT, new_context, page_pool, start_server} from './lib/harness.mjs';
import {expected_launch} from './lib/launch_model.mjs';
import {expected_page, page_differences} from './lib/page_checks.mjs';

const CONTAB = [
  'Contabilidad', '0B6E2C51-7A3D-4F89-B1C2-3D4E5F607182', '/ardeno/bin/Contab.ocx',
  'Contabilidad General'
];
const bytes = (text) => Buffer.from(cp1252_bytes(text));
const script_escaped = (v) => v.replaceAll('\\', '\\\\')
                                  .replaceAll('"', '\\"')
                                  .replaceAll('\r', '\\r')
                                  .replaceAll('\n', '\\n')
                                  .replaceAll('<', '\\u003C');
const html_escaped = (v) => v.replaceAll('&', '&amp;')
                                .replaceAll('<', '&lt;')
                                .replaceAll('>', '&gt;')
                                .replaceAll('"', '&quot;');

// Each fault: the request whose real page is copied, the text of the page to replace and its
// replacement, the charset the copy is declared in, and a line the differences must hold.
const breakout = '"; window.__pwned="men_para"; "';
const title_breakout = '</title><img src=x onerror="window.__pwned=\'title\'">';
const frame_breakout = 'N" onload="window.__pwned=\'frame\'';
const gbk_value = 'ééé"; window.__pwned="gbk"; "';
const FAULTS = [
  {
    id: 'menu parameters written into the script string unescaped',
    route: 'Opcion1',
    items: [...CONTAB, breakout],
    from: script_escaped(breakout),
    to: breakout,
    shows: /a value ran script/
  },
  {
    id: 'a line break left raw in a script string',
    route: 'Opcion1',
    items: [...CONTAB, 'uno\r\ndos'],
    from: 'uno\\r\\ndos',
    to: 'uno\r\ndos',
    shows: /script error/
  },
  {
    id: 'display name written into the title unescaped',
    route: 'Opcion1',
    items: [title_breakout, ...CONTAB.slice(1), 'EMP=01'],
    from: html_escaped(title_breakout),
    to: title_breakout,
    shows: /a value ran script/
  },
  {
    id: 'a double quote left raw in the frame address',
    route: 'Opcion4',
    items: [frame_breakout, '/nomina/bin/Nomina', 'Nomina', 'EMP=01'],
    from: html_escaped('"' + frame_breakout.replaceAll('"', '""') + '"'),
    to: '"' + frame_breakout + '"',
    shows: /a value ran script/
  },
  {
    id: 'an entity written once too few times (the value arrives changed)',
    route: 'Opcion1',
    items: ['A &amp; B', ...CONTAB.slice(1), 'EMP=01'],
    from: 'A &amp;amp; B',
    to: 'A &amp; B',
    shows: /title_text/
  },
  {
    id: 'the page declared in GBK: a lead byte swallows the escaping backslash',
    route: 'Opcion1',
    items: [...CONTAB, gbk_value],
    charset: 'gbk',
    shows: /a value ran script|script error/
  },
  {
    id: 'the page declared in Shift_JIS',
    route: 'Opcion1',
    items: [...CONTAB, gbk_value],
    charset: 'shift_jis',
    shows: /a value ran script|script error/
  },
];

let site;
let server;
let fixture;
let fixture_base;
let browser;
let pool;
const copies = new Map();  // fixture path -> { body, charset }

function fetch_bytes(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => resolve(Buffer.concat(chunks)));
        }).on('error', reject);
  });
}

before(async () => {
  site = lay_out_site();
  server = await start_server(['--drive', `C=${site.dir}/c`, '--drive', `D=${site.dir}/d`]);
  fixture = http.createServer((req, res) => {
    const copy = copies.get(req.url);
    if (!copy) return res.writeHead(404).end();
    res.writeHead(200, {'Content-Type': `text/html; charset=${copy.charset}`}).end(copy.body);
  });
  await new Promise((resolve) => fixture.listen(0, '127.0.0.1', resolve));
  fixture_base = `http://127.0.0.1:${fixture.address().port}`;
  browser = await launch_browser();
  pool = await page_pool.open(await new_context(browser), [fixture_base + MOUNT], 2);
}, {timeout: 60000});

after(async () => {
  await server?.stop();
  await new Promise((resolve) => (fixture ? fixture.close(resolve) : resolve()));
  await browser?.close();
  site?.remove();
}, {timeout: 60000});

// Serves a copy of the real page for the request, with one text replaced, and runs the
// checks of the suite on it.
async function differences_of_copy(fault, {faulty}) {
  const target = `${MOUNT}/${fault.route}?${fault.items.map(percent_encode).join('&')}`;
  let body = await fetch_bytes(server.base + target);
  if (faulty && fault.from !== undefined) {
    const from = bytes(fault.from);
    assert.ok(
        body.includes(from), `the real page lacks the text the fault replaces: ${fault.from}`);
    const at = body.indexOf(from);
    body = Buffer.concat([body.subarray(0, at), bytes(fault.to), body.subarray(at + from.length)]);
  }
  const path = `${target}&copy=${faulty ? 'faulty' : 'intact'}`;
  copies.set(path, {body, charset: faulty && fault.charset ? fault.charset : 'windows-1252'});
  const [observed] = await pool.load_all([fixture_base + path]);
  // The copy is compared with the page the real server's request must give.
  const fields =
      expected_launch(fault.route, fault.items, site.model('activex'), new URL(server.base).host);
  const differences = page_differences(expected_page(fields), observed);
  // The fixture declares its own charset; only the page's content is judged here.
  return differences.filter((d) => !d.startsWith('content type'));
}

describe('a broken page fails the checks', () => {
  for (const fault of FAULTS) {
    test(fault.id, {timeout: 30000}, async () => {
      assert.deepEqual(
          await differences_of_copy(fault, {faulty: false}), [], 'the intact copy must pass');
      const differences = await differences_of_copy(fault, {faulty: true});
      assert.ok(differences.length > 0, 'the checks did not notice the fault');
      assert.match(differences.join('\n'), fault.shows);
    });
  }
});
