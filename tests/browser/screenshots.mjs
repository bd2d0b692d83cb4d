// Makes the screenshots of the README from the live demo (scripts/demo.sh, serving what the
// build folder holds, with its own images and viewer stand-in; nothing is stood in here): the
// index page and an XBAP page, title bar above the viewer frame.
//   node tests/browser/screenshots.mjs BUILD_DIR [--write]
// Without --write the files go to a new folder under /tmp, so that the tree stays as it is;
// with it they replace docs/index.png and docs/xbap.png. The demo runs on PORT, WPF_PORT,
// TLS_PORT and WPF_TLS_PORT (8080, 8081, 8443 and 8444 unless set), the addresses the README
// shows.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const write = args.includes('--write');
const build = args.find((a) => a !== '--write');
if (!build || args.length > 2) {
  console.error('usage: node tests/browser/screenshots.mjs BUILD_DIR [--write]');
  process.exit(2);
}
process.env.AGN_BUILD_DIR = path.resolve(build);
const out_dir = write ? path.join(here, '../../docs') :
                        fs.mkdtempSync(path.join(os.tmpdir(), 'agn-screenshots-'));
const {MOUNT, launch_browser, start_demo} = await import('./lib/harness.mjs');
const {percent_encode} = await import('./lib/cp1252.mjs');

const port = Number(process.env.PORT ?? 8080);
const wpf_port = Number(process.env.WPF_PORT ?? 8081);
const tls_port = Number(process.env.TLS_PORT ?? 8443);
const wpf_tls_port = Number(process.env.WPF_TLS_PORT ?? 8444);
let demo;
let browser;
try {
  demo = await start_demo({port, wpf_port, tls_port, wpf_tls_port});
  browser = await launch_browser();
  const page = await browser.newPage({viewport: {width: 1000, height: 640}});
  const base = `http://127.0.0.1:${port}`;

  await page.goto(base + '/');
  await page.screenshot({path: path.join(out_dir, 'index.png'), fullPage: true});

  const items = [
    'Nómina', '5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9', '/ardeno/bin/Nomina.ocx', 'Nómina Mensual.',
    'EMP=01', 'AÑO=2026'
  ];
  await page.goto(
      `${base}${MOUNT}/Opcion1?${items.map(percent_encode).join('&')}`, {waitUntil: 'load'});
  await page.frames()
      .find((f) => f.url().includes('SolvaneViewer.xbap'))
      .waitForSelector('#parameters td');
  await page.screenshot({path: path.join(out_dir, 'xbap.png')});
  console.log(`screenshots written to ${out_dir}: index.png, xbap.png`);
} catch (e) {
  console.error(e.message);
  process.exitCode = 1;
} finally {
  await browser?.close();
  await demo?.stop();
}
