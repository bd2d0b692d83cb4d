// Draws the demo site's stand-ins for the site's own images, which the pages name but this
// system does not make: the title bar's background and the back button. Run once by hand;
// the PNG files are kept in demo/www/img/.
//   node tests/browser/make_demo_images.mjs
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {launch_browser} from './lib/harness.mjs';

const out_dir = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../demo/www/img');
const images = [
  {
    name: 'BarraSuperior.png',
    width: 8,
    height: 48,
    svg: `<svg xmlns="http://www.w3.org/2000/svg" width="8" height="48"><defs><linearGradient
      id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#3a5f9e"/><stop offset="1"
      stop-color="#1c3563"/></linearGradient></defs><rect width="8" height="48" fill="url(#g)"/></svg>`,
  },
  {
    name: 'arrow_left_dw.png',
    width: 32,
    height: 32,
    svg: `<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
      <circle cx="16" cy="16" r="15" fill="#ffffff"/><path d="M19 8 L10 16 L19 24" stroke="#1c3563"
      stroke-width="4" fill="none" stroke-linecap="round" stroke-linejoin="round"/></svg>`,
  },
];

const browser = await launch_browser();
try {
  const page = await browser.newPage();
  for (const image of images) {
    await page.setViewportSize({width: image.width, height: image.height});
    await page.setContent(
        `<html><body style="margin:0;background:transparent">${image.svg}</body></html>`);
    await page.screenshot({
      path: path.join(out_dir, image.name),
      omitBackground: true,
      clip: {x: 0, y: 0, width: image.width, height: image.height},
    });
  }
} finally {
  await browser.close();
}
console.log(`images written to ${out_dir}`);
