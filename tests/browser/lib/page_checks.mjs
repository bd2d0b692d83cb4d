// What the browser must show for a launch, computed from the model's fields, and the
// comparison with what the browser did show.
import {browser_query} from './cp1252.mjs';
import {ADDON_CLSID, join_delimited} from './launch_model.mjs';

// The HTML parser turns CR LF and a lone CR into LF in markup, and U+0000 into U+FFFD in
// titles, attributes and script; body text drops it.
export const markup = (s) => s.replace(/\r\n?/g, '\n').replaceAll('\0', '\uFFFD');
const body_text = (s) => s.replace(/\r\n?/g, '\n').replaceAll('\0', '');
const script = (s) => (typeof s === 'string' ? s.replaceAll('\0', '\uFFFD') : s);
// document.title: ASCII whitespace stripped at both ends and collapsed inside.
const collapsed = (s) => s.replace(/[\t\n\f\r ]+/g, ' ').replace(/^ | $/g, '');

// The properties read back from each embedded object after onload.
export const OBJECT_PROPERTIES = [
  'men_para',
  'parametros',
  'params',
  'servidor',
  'servidorweb',
  'versionXQAL',
  'S',
  'P',
  'VerPelvorDiscovery',
  'Activo',
];

function final_properties(log) {
  const out = {};
  for (const [name, prop, value] of log) {
    if (!OBJECT_PROPERTIES.includes(prop)) continue;
    out[name] ??= Object.fromEntries(OBJECT_PROPERTIES.map((p) => [p, undefined]));
    out[name][prop] = value;
  }
  return out;
}

function title_bar(f) {
  if (!f.FBarraTitulo) return null;
  return {
    text: body_text(f.FBarraTitulo.titulo) + '\n          ',
    image_src: f.FBarraTitulo.image_src
  };
}

function frame(address, scrolling) {
  const attr = markup(address);
  const q = attr.indexOf('?') + 1;
  const src = attr.slice(0, q) + browser_query(attr.slice(q));
  return {src_attr: attr, src, request: src.split('#')[0], scrolling};
}

function titles(text) { return {title_text: text, document_title: collapsed(text)}; }

function erp_activex(f) {
  const log = [];
  if (f.addon_block) log.push(['forma2', 'S', f.FSetSAdicional]);
  if (f.FParametrosMenu !== '') log.push(['forma1', 'men_para', f.FParametrosMenu]);
  log.push(
      ['forma1', 'parametros', f.FURL_RUTA],
      ['forma1', 'params', f.FCriterio],
      ['forma1', 'servidor', f.FServidor],
      ['forma1', 'servidorweb', f.FServidorWeb],
      ['forma1', 'versionXQAL', f.FVersionXQAL],
      ['forma1', 'S', f.FSolvane],
      ['forma1', 'Activo', 1],
  );
  const objects = [];
  if (f.addon_block) objects.push({name: 'forma2', classid: 'clsid:' + ADDON_CLSID, codebase: ''});
  objects.push({
    name: 'forma1',
    classid: 'clsid:' + markup(f.companion ? ADDON_CLSID : f.FClassId),
    codebase: markup((f.companion ? '' : f.FURL) + f.FVersion),
  });
  return {
    ...titles(' ARDENO - ' + markup(f.FPrograma) + ' '),
    log,
    objects,
    title_bar: title_bar(f),
    frame: null,
    window_calls: [],
  };
}

function hr_activex(f) {
  const log = [];
  if (f.FParametrosMenu !== '') log.push(['forma1', 'men_para', f.FParametrosMenu]);
  log.push(
      ['forma1', 'parametros', f.FURL_RUTA],
      ['forma1', 'params', f.FCriterio],
      ['forma1', 'servidor', f.FServidorWeb],
      ['forma1', 'servidorweb', f.FServidorWeb],
      ['forma1', 'VerPelvorDiscovery', f.FPelvorDiscovery],
      ['forma1', 'versionXQAL', f.FVersionXQAL],
      ['forma1', 'P', f.FSolvane],
  );
  return {
    ...titles(' PELVOR - ' + markup(f.FPrograma)),
    log,
    objects: [{name: 'forma1', classid: 'clsid:' + ADDON_CLSID, codebase: markup(f.FVersion)}],
    title_bar: null,
    frame: null,
    window_calls: f.closes_window ? [['open', '', '_self', ''], ['close']] : [],
  };
}

function legacy(f) {
  const log = [];
  if (f.FParametrosMenu !== '') log.push(['forma1', 'men_para', f.FParametrosMenu]);
  log.push(
      ['forma1', 'parametros', f.FURL_RUTA], ['forma1', 'params', f.FCriterio],
      ['forma1', 'Activo', 1]);
  return {
    ...titles(' ARDENO - ' + markup(f.FPrograma)),
    log,
    objects: [{
      name: 'forma1',
      classid: 'clsid:' + markup(f.FClassId),
      codebase: markup(f.FURL + f.FVersion)
    }],
    title_bar: null,
    frame: null,
    window_calls: [],
  };
}

function erp_xbap(f, scheme) {
  const list = join_delimited([
                 f.FServidor,
                 f.FServidorWeb,
                 f.FCriterio,
                 f.FURL_RUTA,
                 f.FParametrosMenu,
                 f.FVersionXQAL,
                 'TCP',
                 '',
                 '',
                 '',
                 '',
                 '',
                 '',
               ]).replaceAll('"', '');
  return {
    ...titles(' ARDENO ERP - ' + markup(f.FPrograma) + ' '),
    log: [],
    objects: [],
    title_bar: title_bar(f),
    window_calls: [],
    frame: frame(`${scheme}://${f.FServidorWeb}/ardenocgi/SolvaneViewer.xbap?Ardeno;${list}`, null),
  };
}

function hr_xbap(f, scheme) {
  const list = join_delimited(
      [f.FSolvane, f.FVersionXQAL, f.FFechaXQAL, f.FURL, f.FPrograma, f.FServidorWeb]);
  return {
    ...titles(' PELVOR HR - ' + markup(f.FPrograma) + ' '),
    log: [],
    objects: [],
    title_bar: title_bar(f),
    window_calls: [],
    frame: frame(`${scheme}://${f.FServidorWeb}/cgi/SolvaneViewer.xbap?Pelvor;${list}`, 'no'),
  };
}

function error_page(f) {
  return {
    error_heading: ' ' + f.FSistema + ' ',
    error_text: '\nError Web Server: ' + body_text(f.FError) + '\n',
    error_markup_elements: 0,
    log: [],
    objects: [],
    frame: null,
    window_calls: [],
  };
}

function session_close() {
  return {
    ...titles('Cerrar sesion'),
    log: [['forma1', 'CerrarSesionMenu()']],
    body_text: 'Su sesión ha finalizado correctamente.',
    frame: null,
    window_calls: [],
  };
}

const by_kind = {
  erp_activex,
  hr_activex,
  legacy,
  error: error_page,
  session_close,
  erp_xbap_http: (f) => erp_xbap(f, 'http'),
  erp_xbap_https: (f) => erp_xbap(f, 'https'),
  hr_xbap_http: (f) => hr_xbap(f, 'http'),
  hr_xbap_https: (f) => hr_xbap(f, 'https'),
};

export function expected_page(fields) {
  const page = by_kind[fields.kind](fields);
  if (page.log) {
    page.log = page.log.map(([name, prop, ...value]) => [name, prop, ...value.map(script)]);
    page.properties = final_properties(page.log);
  }
  return page;
}

// The differences between the expected page and the observed one, as readable lines; an
// empty list means the page is as it must be. Harm is checked on every page, whatever the
// expectation holds.
export function page_differences(expected, observed) {
  const out = [];
  if (observed.status !== 200) out.push(`status ${observed.status}`);
  if (observed.content_type !== 'text/html; charset=windows-1252') {
    out.push(`content type ${JSON.stringify(observed.content_type)}`);
  }
  if (observed.pwned !== undefined)
    out.push(`a value ran script: window.__pwned = ${JSON.stringify(observed.pwned)}`);
  for (const d of observed.dialogs) out.push(`dialog opened: ${JSON.stringify(d)}`);
  for (const e of observed.page_errors) out.push(`script error: ${e}`);
  for (const e of observed.console_errors) out.push(`console error: ${e}`);
  if (!observed.loaded) out.push('onload never finished');
  for (const [key, want] of Object.entries(expected)) {
    const got = observed[key];
    if (key === 'body_text') {
      if (!String(got).includes(want)) out.push(`body text lacks ${JSON.stringify(want)}`);
      continue;
    }
    if (JSON.stringify(got) !== JSON.stringify(want)) {
      out.push(
          `${key}:\n    expected ${JSON.stringify(want)}\n    observed ${JSON.stringify(got)}`);
    }
  }
  return out;
}
