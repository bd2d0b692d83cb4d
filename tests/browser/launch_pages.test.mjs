// Every launch page in Chromium: for each page kind and each value of the table, placed in
// each query position that reaches the page (and in all of them at once), what the controls
// receive, the titles, the frame address and the error text must be what the launch rules
// give for that request, and no value may run script, open a dialog or break the page.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {percent_encode} from './lib/cp1252.mjs';
import {launch_browser, lay_out_site, MOUNT, new_context, page_pool, start_server} from './lib/harness.mjs';
import {expected_launch} from './lib/launch_model.mjs';
import {expected_page, page_differences} from './lib/page_checks.mjs';
import {VALUES} from './lib/values.mjs';

const CONTAB_CLSID = '0B6E2C51-7A3D-4F89-B1C2-3D4E5F607182';
const NOMINA_CLSID = '5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9';
const CONTAB =
    ['Contabilidad', CONTAB_CLSID, '/ardeno/bin/Contab.ocx', 'Contabilidad General', 'EMP=01'];
const NOMINA = ['Nómina', NOMINA_CLSID, '/ardeno/bin/Nomina.ocx', 'Nómina Mensual', 'EMP=01'];
const as_is = (v) => v;

// The positions of a value: the item it replaces, and how the item is made from it.
const display = [0, as_is];
const erp = {
  class_id: [1, as_is],
  program_name: [3, as_is],
  menu_params: [4, as_is],
  criteria: [5, as_is]
};
const hr = {
  program_name: [2, as_is],
  menu_params: [3, as_is],
  criteria: [4, as_is]
};

// One row per page kind; `page` is the page the ordinary request gives.
const KINDS = [
  {
    id: 'ERP ActiveX page, program control',
    route: 'Opcion1',
    page: 'erp_activex',
    items: [...CONTAB, 'EJERCICIO=2024'],
    positions: {display, ...erp}
  },
  {
    id: 'ERP ActiveX page, code base of a component that is no file',
    route: 'Opcion1',
    page: 'erp_activex',
    items: ['Utilidad', CONTAB_CLSID, '/ardeno/prog/app.exe', 'Utilidad', 'EMP=01'],
    positions: {component_url: [2, (v) => '/ardeno/prog/' + v]}
  },
  {
    id: 'ERP ActiveX page, viewer parameter to the add-on forma2',
    route: 'Opcion1',
    page: 'erp_activex',
    items: [...CONTAB, 'EJERCICIO=2024', 'S=Informe1'],
    positions: {criteria: erp.criteria, viewer_param: [6, (v) => 'S=' + v]}
  },
  {
    id: 'ERP ActiveX page, viewer add-on control and title bar',
    route: 'Opcion1',
    page: 'erp_activex',
    items: [...NOMINA, 'EJERCICIO=2024', 'S=Informe1'],
    positions: {display, ...erp, viewer_param: [6, (v) => 'S=' + v]}
  },
  {
    id: 'ERP XBAP page via /Opcion1',
    route: 'Opcion1',
    page: 'erp_xbap_http',
    items: [
      'Nómina', NOMINA_CLSID, '/ardeno/bin/Nomina.ocx', 'Nómina Mensual.', 'EMP=01',
      'EJERCICIO=2024', 'S=x'
    ],
    positions:
        {display, ...erp, program_name: [3, (v) => v + '.'], viewer_param: [6, (v) => 'S=' + v]}
  },
  {
    id: 'ERP XBAP page via /Opcion3',
    route: 'Opcion3',
    page: 'erp_xbap_http',
    items: [...NOMINA, 'EJERCICIO=2024', 'S=x'],
    positions: {display, ...erp}
  },
  {
    id: 'ERP XBAP page via /Opcion5 (https)',
    route: 'Opcion5',
    page: 'erp_xbap_https',
    items: [...NOMINA, 'EJERCICIO=2024', 'S=x'],
    positions: {display, ...erp}
  },
  {
    id: 'ERP XBAP page without title bar (companion 14.0.0.x)',
    route: 'Opcion3',
    page: 'erp_xbap_http',
    items: ['Antiguo', CONTAB_CLSID, '/ardeno/bin/Viejo.ocx', 'Antiguo', 'EMP=01'],
    positions: {display, program_name: erp.program_name, menu_params: erp.menu_params}
  },
  {
    id: 'HR ActiveX page, .xqpl companion',
    route: 'Opcion2',
    page: 'hr_activex',
    items: ['Nómina RH', '/nomina/bin/Nomina', 'Nómina Mensual', 'EMP=01', 'CRIT=1', 'P=abc'],
    positions: {display, ...hr, viewer_param: [5, (v) => 'P=' + v]}
  },
  {
    id: 'HR ActiveX page, .xqpe companion',
    route: 'Opcion2',
    page: 'hr_activex',
    items: ['Personal', '/personal/bin/Personal', 'Personal', 'EMP=01', 'CRIT=1', 'P=abc'],
    positions: {display, ...hr, viewer_param: [5, (v) => 'P=' + v]}
  },
  {
    id: 'HR ActiveX page via /Opcion6',
    route: 'Opcion6',
    page: 'hr_activex',
    items: ['Nómina RH', '/nomina/bin/Nomina', 'Nómina', 'EMP=01', 'P=abc'],
    positions: {display, menu_params: hr.menu_params, viewer_param: [4, (v) => 'P=' + v]}
  },
  {
    id: 'HR XBAP page via /Opcion4',
    route: 'Opcion4',
    page: 'hr_xbap_http',
    items: ['Nómina RH', '/nomina/bin/Nomina', 'Nómina Mensual', 'EMP=01', 'CRIT=1', 'P=abc'],
    positions: {display, ...hr, viewer_param: [5, (v) => 'P=' + v]}
  },
  {
    id: 'HR XBAP page via /Opcion2, viewer type wpf',
    route: 'Opcion2',
    page: 'hr_xbap_http',
    server: 'wpf',
    items: ['Nómina RH', '/nomina/bin/Nomina', 'Nómina Mensual', 'EMP=01', 'P=abc'],
    positions: {display, program_name: hr.program_name, viewer_param: [4, (v) => 'P=' + v]}
  },
  {
    id: 'HR XBAP page via /Opcion6, viewer type wpf (https)',
    route: 'Opcion6',
    page: 'hr_xbap_https',
    server: 'wpf',
    items: ['Personal', '/personal/bin/Personal', 'Personal', 'EMP=01', 'CRIT=1', 'P=abc'],
    positions: {display, ...hr, viewer_param: [5, (v) => 'P=' + v]}
  },
  {
    id: 'HR error page, component URL without companion',
    route: 'Opcion2',
    page: 'error',
    items: ['Nómina RH', '/nomina/bin/Falta', 'Nómina', 'EMP=01'],
    positions: {display, component_url: [1, (v) => '/nomina/bin/' + v], menu_params: hr.menu_params}
  },
  {
    id: 'Legacy ActiveX page',
    route: 'Opcion',
    page: 'legacy',
    items: [
      'Contabilidad', CONTAB_CLSID, '/ardeno/bin/Contab.ocx', 'Contabilidad General', 'EMP=01',
      'EJERCICIO=2024'
    ],
    positions: {
      display,
      class_id: [1, as_is],
      program_name: [3, as_is],
      menu_params: [4, as_is],
      criteria: [5, as_is]
    }
  },
  {
    id: 'Legacy ActiveX page, code base of a component that is no file',
    route: 'Opcion',
    page: 'legacy',
    items: ['Utilidad', CONTAB_CLSID, '/ardeno/prog/app.exe', 'Utilidad', '1'],
    positions: {component_url: [2, (v) => '/ardeno/prog/' + v]}
  },
  {
    id: 'Legacy redirect followed to /opcion1',
    route: 'Opcion',
    page: 'redirect',
    items: [
      'Nómina', NOMINA_CLSID, '/ardeno/bin/Nomina.ocx', 'Nómina Mensual.', 'EMP=01',
      'EJERCICIO=2024'
    ],
    positions: {
      display,
      class_id: [1, as_is],
      program_name: [3, (v) => v + '.'],
      menu_params: [4, as_is],
      criteria: [5, as_is]
    }
  },
  {
    id: 'ERP error page, too few items',
    route: 'Opcion1',
    page: 'error',
    items: ['a', 'b c', 'd', 'e'],
    positions: {item1: [0, as_is], item2: [1, as_is], item4: [3, as_is]}
  },
  {
    id: 'Legacy error page, too few items',
    route: 'Opcion',
    page: 'error',
    items: ['a', 'b', 'c'],
    positions: {display, class_id: [1, as_is]}
  },
  {
    id: 'Error page of another path',
    route: 'Otra',
    page: 'error',
    items: ['x=1'],
    positions: {query: [0, as_is]}
  },
  {
    id: 'Session-close page',
    route: 'CerrarSesion',
    page: 'session_close',
    items: [],
    positions: {query: [0, as_is]}
  },
];

// Faults of the server that the suite has found and reports, run as "todo" tests: they are
// shown in every run without failing it. Each entry: {value, position, kinds, note}.
const KNOWN_FAULTS = [];

let site;
let browser;
let pool;
const servers = {};
const baseline_structure = new Map();

before(async () => {
  site = lay_out_site();
  browser = await launch_browser();
  const drives = (c) => ['--drive', `C=${site.dir}/${c}`, '--drive', `D=${site.dir}/d`];
  [servers.activex, servers.wpf] =
      await Promise.all([start_server(drives('c')), start_server(drives('c-wpf'))]);
  servers.activex.viewer_type = 'activex';
  servers.wpf.viewer_type = 'wpf';
  const served = Object.values(servers).map((s) => s.base + MOUNT);
  pool = await page_pool.open(await new_context(browser), served, 4);
}, {timeout: 60000});

after(async () => {
  await Promise.all(Object.values(servers).map((s) => s.stop()));
  await browser?.close();
  site?.remove();
}, {timeout: 60000});

function launch_url(base, route, items) {
  return `${base}${MOUNT}/${route}` +
      (items.length ? '?' + items.map(percent_encode).join('&') : '');
}

// Loads the requests and returns, for each, its differences from what the rules say and
// the page kind.
async function check_requests(server, route, item_lists) {
  const urls = item_lists.map((items) => launch_url(server.base, route, items));
  const observed = await pool.load_all(urls);
  return item_lists.map((items, i) => compare(server, route, items, urls[i], observed[i]));
}

function compare(server, route, items, url, observed) {
  const model_site = site.model(server.viewer_type);
  const host = new URL(server.base).host;
  let fields = expected_launch(route, items, model_site, host);
  const differences = [];
  if (fields.kind === 'redirect') {
    const want = {status: 302, location: fields.location};
    if (JSON.stringify(observed.redirect) !== JSON.stringify(want)) {
      differences.push(`redirect: expected ${JSON.stringify(want)}, observed ${
          JSON.stringify(observed.redirect)}`);
    }
    if (observed.final_url !== server.base + fields.location) {
      differences.push(
          `followed to ${observed.final_url}, expected ${server.base + fields.location}`);
    }
    fields = expected_launch('opcion1', fields.redirect_items, model_site, host);
  }
  differences.push(...page_differences(expected_page(fields), observed));
  return {differences, kind: fields.kind, structure: observed.structure, url};
}

async function check_placements(kind, server, placements) {
  const results = await check_requests(server, kind.route, placements.map((p) => p.items));
  const failures = [];
  results.forEach((r, i) => {
    const base = baseline_structure.get(kind.id);
    if (base && base.kind === r.kind && base.structure !== r.structure) {
      r.differences.push(`element structure differs from the ordinary page:\n    ${r.structure}`);
    }
    if (r.differences.length) {
      failures.push(`[${placements[i].name}] ${r.url}\n  ` + r.differences.join('\n  '));
    }
  });
  assert.deepEqual(failures, []);
}

for (const kind of KINDS) {
  describe(kind.id, () => {
    const server = () => servers[kind.server ?? 'activex'];
    const final_page = (page) => (page === 'redirect' ? /^erp_/ : new RegExp('^' + page + '$'));

    test('ordinary request', {timeout: 30000}, async () => {
      const [r] = await check_requests(server(), kind.route, [kind.items]);
      assert.match(
          r.kind, final_page(kind.page), 'the rules give another page for the ordinary request');
      assert.deepEqual(r.differences, [], r.url);
      baseline_structure.set(kind.id, {kind: r.kind, structure: r.structure});
    });

    for (const {id, value} of VALUES) {
      const placements = Object.entries(kind.positions).map(([name, [index, make]]) => {
        const items = [...kind.items];
        items[index] = make(value);
        return {name, names: [name], items};
      });
      if (placements.length > 1 && id !== 'long') {
        const items = [...kind.items];
        for (const [index, make] of Object.values(kind.positions)) items[index] = make(value);
        placements.push({name: 'all positions', names: Object.keys(kind.positions), items});
      }
      const known = (p) => KNOWN_FAULTS.find(
          (k) => k.value === id && k.kinds.test(kind.id) && p.names.includes(k.position));
      const sound = placements.filter((p) => !known(p));
      const faulty = placements.filter(known);
      if (sound.length) {
        test(
            `${id} in each position`, {timeout: 90000},
            () => check_placements(kind, server(), sound));
      }
      if (faulty.length) {
        test(
            `${id} in ${faulty.map((p) => p.name).join(', ')}`,
            {timeout: 90000, todo: known(faulty[0]).note},
            () => check_placements(kind, server(), faulty));
      }
    }
  });
}
