// The demo as scripts/demo.sh serves it, in Chromium with nothing stood in: each instance's
// index names its own viewer type and its links answer the pages they name; the XBAP and
// ActiveX pages show the title bar's background, the back button and the viewer stand-in
// from the site's own files; a taken port stops the script before it prints an address.
import assert from 'node:assert/strict';
import net from 'node:net';
import {after, before, describe, test} from 'node:test';

import {percent_encode} from './lib/cp1252.mjs';
import {free_port, launch_browser, MOUNT, start_demo} from './lib/harness.mjs';

const NOMINA_CLSID = '5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9';
const erp_launch = (route, program) => `${MOUNT}/${route}?${
        ['Nómina', NOMINA_CLSID, '/ardeno/bin/Nomina.ocx', program, 'EMP=01']
            .map(percent_encode)
            .join('&')}`;
const hr_launch = (route) => `${MOUNT}/${route}?${
        ['Nómina RH', '/nomina/bin/Nomina', 'Nómina Mensual', 'EMP=01']
            .map(percent_encode)
            .join('&')}`;

describe('the live demo', () => {
  let demo;
  let browser;
  let base;
  let wpf_base;
  before(async () => {
    const port = await free_port();
    let wpf_port = await free_port();
    while (wpf_port === port) wpf_port = await free_port();
    base = `http://127.0.0.1:${port}`;
    wpf_base = `http://127.0.0.1:${wpf_port}`;
    demo = await start_demo({port, wpf_port});
    browser = await launch_browser();
  });
  after(async () => {
    await browser?.close();
    await demo?.stop();
  });

  // Loads url and collects every answer of 400 or more and every script error on the way.
  async function load(url) {
    const page = await browser.newPage({viewport: {width: 1000, height: 640}});
    const failures = [];
    page.on('response', (r) => r.status() >= 400 && failures.push(`${r.status()} ${r.url()}`));
    page.on('requestfailed', (r) => failures.push(`failed ${r.url()}`));
    page.on('pageerror', (e) => failures.push(`script error ${e.message}`));
    await page.goto(url, {waitUntil: 'load'});
    return {page, failures};
  }

  test('each instance shows its own index, and every link answers the page it names', async () => {
    for (const [at, own, other] of [[base, 'activex', 'wpf'], [wpf_base, 'wpf', 'activex']]) {
      const {page, failures} = await load(`${at}/`);
      const intro = await page.locator('p').first().innerText();
      assert.match(
          intro, new RegExp(`this one, whose HR viewer type is ${own}, and one at .* ${other}`));
      const links = await page.locator('a').evaluateAll(
          (as) => as.map((a) => ({href: a.href, title: a.textContent})));
      assert.ok(links.length >= 20, `${at}: ${links.length} links`);
      for (const {href, title} of links) {
        const body = await (await fetch(href, {redirect: 'manual'})).text();
        const xbap = body.includes('SolvaneViewer.xbap');
        if (/XBAP page/.test(title)) assert.ok(xbap, `${at}: "${title}" gave no XBAP page`);
        if (/ActiveX page/.test(title)) {
          assert.ok(!xbap && body.includes('forma1'), `${at}: "${title}" gave no ActiveX page`);
        }
        if (/viewer type wpf/.test(title)) assert.ok(href.startsWith(wpf_base), `${at}: ${href}`);
        if (/viewer type activex/.test(title)) assert.ok(href.startsWith(base), `${at}: ${href}`);
      }
      assert.deepEqual(failures, []);
      await page.close();
    }
  });

  test('the pages show the title bar, the back button and the viewer stand-in', async () => {
    const cases = [
      {name: 'ERP XBAP page', url: base + erp_launch('Opcion3', 'Nómina'), suite: 'Ardeno'},
      {
        name: 'ERP XBAP page by the name ending in "."',
        url: base + erp_launch('Opcion1', 'Nómina.'),
        suite: 'Ardeno'
      },
      {name: 'HR XBAP page on /Opcion4', url: base + hr_launch('Opcion4'), suite: 'Pelvor'},
      {
        name: 'HR XBAP page by the viewer type wpf',
        url: wpf_base + hr_launch('Opcion2'),
        suite: 'Pelvor'
      },
      {name: 'ERP ActiveX page with the title bar', url: base + erp_launch('Opcion1', 'Nómina')},
    ];
    for (const c of cases) {
      const {page, failures} = await load(c.url);
      const looks = await page.evaluate(async () => {
        const bar = document.querySelector('.dvHerramienta');
        const back = document.getElementById('Regresar');
        if (!bar || !back) return {bar: !!bar, back: !!back};
        // The width of the image at url as the browser decodes it; 0 when it does not load.
        const width = async (url) => {
          const img = new Image();
          img.src = url;
          await img.decode().catch(() => {});
          return img.naturalWidth;
        };
        const m = /url\("?([^")]+)"?\)/.exec(getComputedStyle(bar).backgroundImage);
        const r = back.getBoundingClientRect();
        return {
          bar: true,
          back: true,
          bar_width: m ? await width(m[1]) : 0,
          back_width: await width(back.src),
          back_shown: r.width > 0 && r.height > 0
        };
      });
      assert.ok(looks.bar && looks.back, `${c.name}: no title bar or back button`);
      assert.ok(looks.bar_width > 0, `${c.name}: the bar's background did not load`);
      assert.ok(
          looks.back_width > 0 && looks.back_shown,
          `${c.name}: the back button's image did not load`);
      if (c.suite) {
        const frame = page.frames().find((f) => f.url().includes('SolvaneViewer.xbap'));
        assert.ok(frame, `${c.name}: no viewer frame`);
        await frame.waitForSelector('#parameters td');
        assert.equal(await frame.locator('#viewer').innerText(), 'Viewer stand-in');
        const cells = await frame.locator('#parameters tr td:nth-child(2)').allInnerTexts();
        assert.equal(cells[0], c.suite, c.name);
        // The parameters as the launch sent them, the code page's letters included.
        assert.ok(cells.some((v) => v.includes(new URL(c.url).host)), `${c.name}: ${cells}`);
        if (c.suite === 'Pelvor') assert.ok(cells.includes('"Nómina RH"'), `${c.name}: ${cells}`);
      }
      assert.deepEqual(failures, [], c.name);
      await page.close();
    }
  });
});

test('a taken port stops the demo before it prints an address', async () => {
  for (const which of ['PORT', 'WPF_PORT']) {
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
    const taken = holder.address().port;
    let spare = await free_port();
    while (spare === taken) spare = await free_port();
    const ports =
        which === 'PORT' ? {port: taken, wpf_port: spare} : {port: spare, wpf_port: taken};
    try {
      await assert.rejects(start_demo(ports), (e) => {
        assert.equal(e.exit_code, 1, e.message);
        assert.match(e.output, new RegExp(`port ${taken} on 127.0.0.1 is taken`));
        assert.doesNotMatch(e.output, /open http/);
        return true;
      });
    } finally {
      holder.close();
    }
  }
});
