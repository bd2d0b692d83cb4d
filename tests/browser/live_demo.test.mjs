// The demo as scripts/demo.sh serves it, in Chromium with nothing stood in: each instance's
// index names its own viewer type, and every link on both indexes opens a page that shows
// what its title names with every resource it names loaded (the ActiveX controls' own
// codebase files excepted: the demo has no controls to offer, and a current browser could
// not run them); each ActiveX launch opens under the demo's note, with the page's source;
// the https samples are served over HTTPS; a taken port stops the script before it prints an
// address.
import assert from 'node:assert/strict';
import net from 'node:net';
import {after, before, describe, test} from 'node:test';

import {percent_encode} from './lib/cp1252.mjs';
import {free_ports, launch_browser, MOUNT, start_demo} from './lib/harness.mjs';

const NOMINA_CLSID = '5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9';
const erp_launch = (route, program) => `${MOUNT}/${route}?${
        ['Nómina', NOMINA_CLSID, '/ardeno/bin/Nomina.ocx', program, 'EMP=01']
            .map(percent_encode)
            .join('&')}`;
const hr_launch = (route) => `${MOUNT}/${route}?${
        ['Nómina RH', '/nomina/bin/Nomina', 'Nómina Mensual', 'EMP=01']
            .map(percent_encode)
            .join('&')}`;

describe('the live demo', {timeout: 240000}, () => {
  let demo;
  let browser;
  let base;
  let wpf_base;
  let tls_base;
  let wpf_tls_base;
  before(async () => {
    const [port, wpf_port, tls_port, wpf_tls_port] = await free_ports(4);
    base = `http://127.0.0.1:${port}`;
    wpf_base = `http://127.0.0.1:${wpf_port}`;
    tls_base = `https://127.0.0.1:${tls_port}`;
    wpf_tls_base = `https://127.0.0.1:${wpf_tls_port}`;
    demo = await start_demo({port, wpf_port, tls_port, wpf_tls_port});
    browser = await launch_browser();
  }, {timeout: 60000});
  after(async () => {
    await browser?.close();
    await demo?.stop();
  }, {timeout: 60000});

  // Loads url and collects every answer of 400 or more, every request that failed and every
  // script error on the way, in the page and its frames. The demo's certificate is its own,
  // which the browser is told to take as a person accepts the warning once.
  async function load(url) {
    const context = await browser.newContext(
        {viewport: {width: 1000, height: 640}, ignoreHTTPSErrors: true});
    const page = await context.newPage();
    const failures = [];
    const script_errors = [];
    page.on('response', (r) => r.status() >= 400 && failures.push({url: r.url(), why: r.status()}));
    page.on('requestfailed', (r) => failures.push({url: r.url(), why: r.failure()?.errorText}));
    page.on('pageerror', (e) => script_errors.push(e.message));
    await page.goto(url, {waitUntil: 'load'});
    page.on('close', () => context.close());
    return {page, failures, script_errors};
  }

  // The codebase files of the ActiveX controls in the page and its frames, without their
  // #version: the controls themselves, which the demo does not carry.
  async function codebases(page) {
    const found = [];
    for (const frame of page.frames()) {
      found.push(...await frame.evaluate(
          () => [...document.querySelectorAll('object[codebase]')]
                    .filter((o) => o.getAttribute('codebase'))
                    .map((o) => new URL(o.getAttribute('codebase'), document.baseURI).href
                                    .replace(/#.*/, ''))));
    }
    return found;
  }

  // Whether a document holds an ActiveX control.
  const holds_control = (frame) =>
      frame.evaluate(() => !!document.querySelector('object[classid]'));

  test('every link on both indexes shows what it names, every resource loaded', async () => {
    const https_titles = [];
    for (const [at, own, other] of [[base, 'activex', 'wpf'], [wpf_base, 'wpf', 'activex']]) {
      const {page, failures, script_errors} = await load(`${at}/`);
      const intro = await page.locator('p').first().innerText();
      assert.match(
          intro, new RegExp(`this one, whose HR viewer type is ${own}, and one at .* ${other}`));
      const links = await page.locator('li').evaluateAll((items) => items.map((li) => {
        const a = li.querySelector('a');
        return {href: a.href, title: a.textContent, item: li.textContent};
      }));
      assert.ok(links.length >= 20, `${at}: ${links.length} links`);
      assert.deepEqual([...failures, ...script_errors], [], `${at}/`);
      await page.close();

      for (const {href, title, item} of links) {
        const name = `${at}: "${title}" (${href})`;
        const wrapped = new URL(href).pathname === '/demo/activex.html';
        const opened = await load(href);
        const launch_frame = wrapped ?
            opened.page.frames().find((f) => f !== opened.page.mainFrame()) :
            opened.page.mainFrame();
        assert.ok(launch_frame, `${name}: no frame holds the launch`);
        if (wrapped) {
          // The note beside the grey area, and the page's source once fetched.
          assert.match(await opened.page.locator('#note').innerText(), /cannot run/, name);
          assert.match(item, /ActiveX: a current browser cannot run the control/, name);
          await opened.page.waitForFunction(
              () => document.getElementById('source').textContent !== '');
          const source = await opened.page.locator('#source').innerText();
          assert.match(source, /classid="?clsid:/i, `${name}: the source shown is no ActiveX page`);
          assert.ok(await holds_control(launch_frame), `${name}: the frame holds no ActiveX page`);
        } else {
          assert.ok(
              !await holds_control(launch_frame),
              `${name}: an ActiveX page without the note that explains its grey area`);
        }
        const xbap = opened.page.frames().some((f) => f.url().includes('SolvaneViewer.xbap'));
        if (/XBAP page/.test(title)) assert.ok(xbap, `${name}: gave no XBAP page`);
        if (/ActiveX page/.test(title)) assert.ok(wrapped && !xbap, `${name}: no ActiveX page`);
        if (/https/.test(title)) {
          https_titles.push(title);
          assert.equal(new URL(launch_frame.url()).protocol, 'https:', name);
        }
        const instance = new URL(href).origin;
        if (/viewer type wpf/.test(title)) assert.ok([wpf_base, wpf_tls_base].includes(instance), name);
        if (/viewer type activex/.test(title)) assert.ok([base, tls_base].includes(instance), name);

        const excepted = await codebases(opened.page);
        const missing = opened.failures.filter((f) => !excepted.includes(f.url.replace(/#.*/, '')));
        assert.deepEqual(missing, [], `${name}: resources that did not load`);
        // A page built round a control calls it (forma1); without the control that is a script
        // error, the only one allowed.
        const errors = opened.script_errors.filter((e) => !(wrapped && /\bforma1\b/.test(e)));
        assert.deepEqual(errors, [], name);
        await opened.page.close();
      }
    }
    // The three https samples, on both indexes.
    assert.equal(new Set(https_titles).size, 3, https_titles.join('; '));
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
      {name: 'ERP XBAP page over HTTPS', url: tls_base + erp_launch('Opcion5', 'Nómina'), suite: 'Ardeno'},
      {
        name: 'HR XBAP page over HTTPS by the viewer type wpf',
        url: wpf_tls_base + hr_launch('Opcion6'),
        suite: 'Pelvor'
      },
    ];
    for (const c of cases) {
      const {page, failures, script_errors} = await load(c.url);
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
      assert.deepEqual([...failures, ...script_errors], [], c.name);
      await page.close();
    }
  });
});

test('a taken port stops the demo before it prints an address', {timeout: 60000}, async () => {
  for (const which of ['port', 'wpf_port', 'tls_port', 'wpf_tls_port']) {
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
    const taken = holder.address().port;
    const spare = (await free_ports(5)).filter((p) => p !== taken);
    const ports = {port: spare[0], wpf_port: spare[1], tls_port: spare[2], wpf_tls_port: spare[3]};
    ports[which] = taken;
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
