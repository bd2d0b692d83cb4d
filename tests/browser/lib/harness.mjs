// The suite's machinery: a site laid out for the run, the server started on a free loopback
// port and stopped again, Chromium, and the loading of one page with everything it did.
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

import {OBJECT_PROPERTIES} from './page_checks.mjs';

export const MOUNT = '/ardenocgi/AGnGener.dll';
// The date stamp the HR page shows for the .xqpl file: its time is set below, the server runs
// with TZ=UTC and the default formats %d/%m/%Y and %H:%M:%S.
const XQPL_TIME = new Date(Date.UTC(2024, 2, 5, 10, 20, 30));

export function build_dir() {
  const dir = process.env.AGN_BUILD_DIR;
  if (!dir)
    throw new Error('AGN_BUILD_DIR must name the build folder (tests/browser/run.sh sets it)');
  return path.resolve(dir);
}

// The demo site, with the .xqpl file's time fixed so that its date stamp is known.
export function lay_out_site() {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'agn-browser-'));
  execFileSync(path.join(build_dir(), 'make_demo_site'), [out]);
  fs.utimesSync(path.join(out, 'd/Sitios/Rh/nomina/bin/Nomina.xqpl'), XQPL_TIME, XQPL_TIME);
  return {
    dir: out,
    remove: () => fs.rmSync(out, {recursive: true, force: true}),
    model: (viewer_type) => ({
      mount: MOUNT,
      erp_root: 'D:\\Sitios\\Erp',
      hr_root: 'D:\\Sitios\\Rh',
      erp_files: {
        '/ardeno/bin/contab.ocx': '17.5.0.2',
        '/ardeno/bin/nomina.ocx': '18.0.1.1',
        '/ardeno/bin/nomina.xqal': '18.2.0.3',
        '/ardeno/bin/viejo.ocx': '14.0.0.9',
        '/ardeno/bin/viejo.xqal': '14.0.0.12',
        '/ardeno/bin/informes.cab': '16.1.0.0',
      },
      hr_files: {'/nomina/bin/nomina.xqpl': '20.1.0.4', '/personal/bin/personal.xqpe': '19.0.0.7'},
      discovery_version: '3.1.0.0',
      xqpl_date: '05/03/2024_10:20:30',
      viewer_type,
    }),
  };
}

const live_servers = new Set();
process.on('exit', () => {
  for (const child of live_servers) child.kill('SIGKILL');
});

// Starts `agngener serve` on a free port; resolves once the start-up line names the address.
export function start_server(args, {extra_env = {}, timeout_ms = 15000} = {}) {
  const child =
      spawn(path.join(build_dir(), 'agngener'), ['serve', '--listen', '127.0.0.1:0', ...args], {
        env: {...process.env, TZ: 'UTC', ...extra_env},
        stdio: ['ignore', 'pipe', 'pipe'],
      });
  live_servers.add(child);
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
    live_servers.delete(child);
  };
  return new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => {
      stop();
      reject(new Error(`no start-up line within ${timeout_ms} ms; stderr: ${stderr}`));
    }, timeout_ms);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(
          new Error(`agngener serve exited (${code ?? signal}) before serving; stderr: ${stderr}`));
    });
    child.stdout.on('data', (d) => {
      stdout += d;
      const m = /agngener: serving (http:\/\/[^\s]+) mounts/.exec(stdout);
      if (m) {
        clearTimeout(timer);
        resolve({base: m[1].replace(/\/$/, ''), stop, child});
      }
    });
  });
}

export function chromium_path() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  if (fs.existsSync('/usr/bin/chromium')) return '/usr/bin/chromium';
  for (const dir of (process.env.PATH ?? '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      if (fs.existsSync(path.join(dir, name))) return path.join(dir, name);
    }
  }
  throw new Error('no Chromium found: install the Debian package chromium or set CHROMIUM');
}

export function launch_browser() {
  return chromium.launch({
    executablePath: chromium_path(),
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Stands in for the client controls before any page script runs: every property the pages
// hand a control and every method they call is recorded in order, and the window functions
// the pages call are recorded instead of closing the test's window.
function install_stand_ins(property_names) {
  const log = [];
  const calls = [];
  Object.defineProperty(window, '__log', {value: log});
  Object.defineProperty(window, '__window_calls', {value: calls});
  const values = new WeakMap();
  for (const prop of property_names) {
    Object.defineProperty(HTMLObjectElement.prototype, prop, {
      configurable: true,
      get() { return values.get(this)?.[prop]; },
      set(v) {
        log.push([this.getAttribute('name'), prop, v]);
        if (!values.has(this)) values.set(this, {});
        values.get(this)[prop] = v;
      },
    });
  }
  HTMLObjectElement.prototype.CerrarSesionMenu = function() {
    log.push([this.getAttribute('name'), 'CerrarSesionMenu()']);
  };
  window.open = (...args) => (calls.push(['open', ...args]), window);
  window.close = () => calls.push(['close']);
  window.addEventListener('load', () => setTimeout(() => (window.__loaded = true)));
}

// Everything the checks compare, read from the page after onload has run.
function read_page(property_names) {
  const objects = [...document.querySelectorAll('object')];
  const properties = {};
  for (const o of objects) {
    const props = Object.fromEntries(property_names.map((p) => [p, o[p]]));
    if (Object.values(props).some((v) => v !== undefined))
      properties[o.getAttribute('name')] = props;
  }
  const iframe = document.querySelector('iframe');
  const bar = document.querySelector('#dvHerramientas');
  const p = document.querySelector('p');
  const heading = document.querySelector('h2');
  return {
    loaded: window.__loaded === true,
    pwned: window.__pwned,
    title_text: document.querySelector('title')?.textContent,
    document_title: document.title,
    log: window.__log,
    properties,
    objects: objects.map((o) => ({
                           name: o.getAttribute('name'),
                           classid: o.getAttribute('classid'),
                           codebase: o.getAttribute('codebase'),
                         })),
    title_bar: bar && {
      text: bar.querySelector('td').textContent,
      image_src: bar.querySelector('#Regresar')?.getAttribute('src'),
    },
    frame: iframe && {
      src_attr: iframe.getAttribute('src'),
      src: iframe.src,
      request: null,
      scrolling: iframe.getAttribute('scrolling'),
    },
    window_calls: window.__window_calls,
    error_heading: heading?.textContent,
    error_text: p?.textContent,
    error_markup_elements: p?.childElementCount,
    body_text: document.body?.innerText,
    // Tag and attribute names of every element: a value that became markup changes it.
    structure: [...document.querySelectorAll('*')]
                   .map((e) => e.localName + '[' + e.getAttributeNames().sort().join(' ') + ']')
                   .join(' '),
    html_charset: document.characterSet,
  };
}

// A browser context whose pages carry the stand-ins.
export async function new_context(browser) {
  const context = await browser.newContext();
  await context.addInitScript(install_stand_ins, OBJECT_PROPERTIES);
  return context;
}

// A page of the context that loads one request after another, collecting what each did. It
// answers every request outside the `served` prefixes (the viewer, the site's images) itself,
// without any network, and records it.
export class page_slot {
  static async open(context, served) {
    const slot = new page_slot();
    slot.page = await context.newPage();
    slot.seen = null;
    const seen = () =>
        slot.seen ?? {dialogs: [], page_errors: [], console_errors: [], other_requests: []};
    slot.page.on('dialog', (d) => {
      seen().dialogs.push(d.message());
      d.dismiss().catch(() => {});
    });
    slot.page.on('pageerror', (e) => seen().page_errors.push(e.message));
    slot.page.on('console', (m) => m.type() === 'error' && seen().console_errors.push(m.text()));
    await slot.page.route('**/*', (route) => {
      const u = route.request().url();
      if (served.some((prefix) => u.startsWith(prefix))) return route.continue();
      seen().other_requests.push(u);
      return route.fulfill({status: 200, contentType: 'text/plain', body: ''});
    });
    return slot;
  }

  async load(url, {timeout_ms = 15000} = {}) {
    const page = this.page;
    this.seen = null;
    await page.goto('about:blank');  // the previous page's unload runs before collecting starts
    const seen =
        (this.seen = {dialogs: [], page_errors: [], console_errors: [], other_requests: []});
    const response = await page.goto(url, {waitUntil: 'load', timeout: timeout_ms});
    await page
        .evaluate(() => new Promise((resolve) => {
                    if (window.__loaded) return resolve();
                    window.addEventListener('load', () => setTimeout(resolve, 0));
                  }))
        .catch(() => {});
    const observed = {...(await page.evaluate(read_page, OBJECT_PROPERTIES)), ...seen};
    observed.status = response.status();
    observed.content_type = response.headers()['content-type'];
    observed.final_url = page.url();
    const first = response.request().redirectedFrom();
    if (first) {
      const r = await first.response();
      observed.redirect = {status: r.status(), location: r.headers()['location']};
    }
    if (observed.frame) {
      observed.frame.request =
          seen.other_requests.find((u) => u.includes('SolvaneViewer.xbap')) ?? null;
    }
    return observed;
  }

  close() { return this.page.close(); }
}

// Loads requests on a few pages at once; results in the order of the URLs.
export class page_pool {
  static async open(context, served, size = 4) {
    const pool = new page_pool();
    pool.slots =
        await Promise.all(Array.from({length: size}, () => page_slot.open(context, served)));
    return pool;
  }

  async load_all(urls) {
    const results = new Array(urls.length);
    let next = 0;
    await Promise.all(
        this.slots.map(async (slot) => {
          while (next < urls.length) {
            const i = next++;
            results[i] = await slot.load(urls[i]);
          }
        }),
    );
    return results;
  }

  close() { return Promise.all(this.slots.map((s) => s.close())); }
}

// A loopback port that was free a moment ago.
export function free_port() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Loopback ports that were free a moment ago, count of them, all different.
export async function free_ports(count) {
  const ports = new Set();
  while (ports.size < count) ports.add(await free_port());
  return [...ports];
}

// scripts/demo.sh as a user runs it, on the given ports (HTTP and HTTPS of both instances),
// serving what the build folder holds (NO_BUILD=1) from a site laid out in a temporary folder.
// Resolves once the script prints the address, with its output so far and a stop(); rejects
// with its output if it ends first.
export function start_demo({port, wpf_port, tls_port, wpf_tls_port, timeout_ms = 30000}) {
  const site = fs.mkdtempSync(path.join(os.tmpdir(), 'agn-demo-'));
  const script =
      path.join(path.dirname(fileURLToPath(import.meta.url)), '../../../scripts/demo.sh');
  const child = spawn('bash', [script], {
    env: {
      ...process.env,
      TZ: 'UTC',
      NO_BUILD: '1',
      BUILD_DIR: build_dir(),
      DEMO_DIR: site,
      PORT: String(port),
      WPF_PORT: String(wpf_port),
      TLS_PORT: String(tls_port),
      WPF_TLS_PORT: String(wpf_tls_port)
    },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,  // its own process group, so that stop() ends both instances with it
  });
  live_servers.add(child);
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      process.kill(-child.pid, 'SIGTERM');
      const timer = setTimeout(() => process.kill(-child.pid, 'SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    live_servers.delete(child);
    fs.rmSync(site, {recursive: true, force: true});
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      stop();
      reject(new Error(`demo.sh printed no address within ${timeout_ms} ms: ${output}`));
    }, timeout_ms);
    const collect = (d) => {
      output += d;
      if (/demo: open http:\/\//.test(output)) {
        clearTimeout(timer);
        resolve({output: () => output, stop, exited});
      }
    };
    child.stdout.on('data', collect);
    child.stderr.on('data', collect);
    child.once('exit', async (code) => {
      clearTimeout(timer);
      await stop();
      const error = new Error(`demo.sh ended (${code}) before printing an address: ${output}`);
      error.exit_code = code;
      error.output = output;
      reject(error);
    });
  });
}
