// Makes the screenshots of the README: the demo's index page and an XBAP page (title bar
// above the viewer frame), with the same site, server and browser as the browser suite.
//   node tests/browser/screenshots.mjs BUILD_DIR [OUT_DIR]     (OUT_DIR defaults to docs/)
// The site's own images and the viewer are outside this system; the screenshot shows
// stand-ins for them, and the stand-in viewer lists the parameters its address carries.
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
if (!process.argv[2]) {
  console.error('usage: node tests/browser/screenshots.mjs BUILD_DIR [OUT_DIR]');
  process.exit(2);
}
process.env.AGN_BUILD_DIR = path.resolve(process.argv[2]);
const out_dir = path.resolve(process.argv[3] ?? path.join(here, '../../docs'));
const {MOUNT, launch_browser, lay_out_site, start_server} = await import('./lib/harness.mjs');
const {cp1252_char, percent_encode} = await import('./lib/cp1252.mjs');

const bar_svg = `<svg xmlns="http://www.w3.org/2000/svg" width="8" height="48">
<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#3a5f9e"/>
<stop offset="1" stop-color="#1c3563"/></linearGradient></defs><rect width="8" height="48" fill="url(#g)"/></svg>`;
const arrow_svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
<circle cx="16" cy="16" r="15" fill="#ffffff"/><path d="M19 8 L10 16 L19 24" stroke="#1c3563" stroke-width="4"
fill="none" stroke-linecap="round" stroke-linejoin="round"/></svg>`;

function viewer_stand_in(url) {
  // The frame's page is windows-1252, so its address carries that code page's bytes.
  const query = new URL(url).search.slice(1).replace(
      /%([0-9a-f]{2})/gi, (_, h) => cp1252_char(parseInt(h, 16)));
  const rows = query.split(';').map(
      (v, i) => `<tr><td>${i}</td><td>${
          v.replace(/[&<>]/g, (c) => `&#${c.charCodeAt(0)};`) || '<i>empty</i>'}</td></tr>`);
  return `<!DOCTYPE html><html><body style="font-family:Arial,sans-serif;background:#eef1f6;margin:16px;color:#333">
<p><b>Viewer stand-in</b> (the XBAP viewer is not part of this system). Its address carries:</p>
<table style="border-collapse:collapse;font-size:13px">${rows.join('')}</table></body></html>`;
}

async function stand_ins(page, served) {
  await page.route('**/*', (route) => {
    const u = route.request().url();
    if (u.startsWith(served + MOUNT) || u === served + '/') return route.continue();
    if (u.endsWith('/BarraSuperior.png'))
      return route.fulfill({contentType: 'image/svg+xml', body: bar_svg});
    if (u.endsWith('/arrow_left_dw.png'))
      return route.fulfill({contentType: 'image/svg+xml', body: arrow_svg});
    if (u.includes('SolvaneViewer.xbap'))
      return route.fulfill({contentType: 'text/html; charset=utf-8', body: viewer_stand_in(u)});
    return route.fulfill({status: 404, body: ''});
  });
}

const site = lay_out_site();
let server;
let browser;
try {
  server = await start_server([
    '--drive',
    `C=${site.dir}/c`,
    '--drive',
    `D=${site.dir}/d`,
    '--demo-index',
    `${site.dir}/index.html`,
  ]);
  browser = await launch_browser();
  const page = await browser.newPage({viewport: {width: 1000, height: 640}});
  await stand_ins(page, server.base);

  await page.goto(server.base + '/');
  await page.screenshot({path: path.join(out_dir, 'index.png'), fullPage: true});

  const items = [
    'Nómina', '5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9', '/ardeno/bin/Nomina.ocx', 'Nómina Mensual.',
    'EMP=01', 'AÑO=2026'
  ];
  await page.goto(`${server.base}${MOUNT}/Opcion1?${items.map(percent_encode).join('&')}`);
  await page.screenshot({path: path.join(out_dir, 'xbap.png')});
  console.log(`screenshots written to ${out_dir}: index.png, xbap.png`);
} finally {
  await browser?.close();
  await server?.stop();
  site.remove();
}
