// A model of the launch rules, written from the rules and not from the server's code: from
// a route and its query items it tells which page must come back and what each field holds.
// The page checks turn those fields into what the browser must show.
import {cp1252_bytes, cp1252_char, percent_encode} from './cp1252.mjs';

export const PLACEHOLDER = 'Valor no asignado';
export const ADDON_CLSID = '3C8E1F07-A926-4B31-8D45-E07B9A62D1C8';

const ascii_lower = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());
const ascii_upper = (s) => s.replace(/[a-z]/g, (c) => c.toUpperCase());

function name_of(item) {
  const i = item.indexOf('=');
  return i < 0 ? '' : item.slice(0, i);
}

// The value of the first item that has a "=" and whose name matches, any letter case.
function value_for(items, name) {
  for (const item of items) {
    const i = item.indexOf('=');
    if (i >= 0 && ascii_lower(item.slice(0, i)) === ascii_lower(name)) return item.slice(i + 1);
  }
  return '';
}

function needs_comma_quotes(item) {
  return [...item].some((ch) => ch === '"' || ch === ',' || (ch.codePointAt(0) >= 1 && ch <= ' '));
}

export function comma_text(items) {
  if (items.length === 1 && items[0] === '') return '""';
  return items.map((it) => (needs_comma_quotes(it) ? '"' + it.replaceAll('"', '""') + '"' : it))
      .join(',');
}

// The ";"-joined list of the viewer addresses: a value with a '"', a ";" or a character up to
// U+0020 is quoted, its own quotes doubled (the server quotes a NUL too, a case left open).
export function join_delimited(values) {
  return values
      .map(
          (v) => [...v].some((ch) => ch === '"' || ch === ';' || ch <= ' ') ?
              '"' + v.replaceAll('"', '""') + '"' :
              v,
          )
      .join(';');
}

function replace_first_ignoring_case(text, from, to) {
  const i = ascii_lower(text).indexOf(from);
  return i < 0 ? text : text.slice(0, i) + to + text.slice(i + from.length);
}

// The server refuses a component URL that could leave the site root: a ":", a control
// character, a leading pair of separators, or a segment of two or more dots (blanks aside).
function is_safe_component_url(url) {
  if (/^[\\/]{2}/.test(url)) return false;
  if (/[:\x00-\x1f\x7f]/.test(url)) return false;
  return !url.split(/[\\/]/).some(
      (seg) => /^[. ]*$/.test(seg) && (seg.match(/\./g) ?? []).length >= 2);
}

function component_path(root, url) { return root + url.replace('/', '\\'); }

function lookup(files, url) { return files[ascii_lower(url).replaceAll('\\', '/')]; }

function title_bar(titulo, servidor_web, scheme, image) {
  return {titulo, image_src: `${scheme}://${servidor_web}${image}`};
}

class launch_failure extends Error {}

function reset(f, criteria_placeholder) {
  Object.assign(f, {
    FError: '',
    FPrograma: PLACEHOLDER,
    FClassId: PLACEHOLDER,
    FURL: PLACEHOLDER,
    FParametrosMenu: '',
    FVersion: PLACEHOLDER,
    FURL_RUTA: PLACEHOLDER,
    FCriterio: criteria_placeholder,
    FNombreProg: PLACEHOLDER,
    FServidor: '',
    FServidorWeb: '',
    FVersionXQAL: '',
    FSolvane: '',
    FBarraTitulo: null,
  });
}

function failure_text(f, message) {
  return (
      message + ' -- ' +
      ' - PRG :' + f.FPrograma + ' - CID :' + f.FClassId + ' - URL :' + f.FURL +
      ' - PRM :' + f.FParametrosMenu + ' - VER :' + f.FVersion);
}

function count_check(f, items, p) {
  if (items.length < p) {
    f.FError = 'Número de parámetros no válidos. Actualice AGnMenus -- ' + comma_text(items);
    throw new launch_failure();
  }
}

// ... and one that, joined to the site root, would not lie under it ("Erp" + "_old/x.ocx").
const joins_under_root = (root, url) => /[\\/]$/.test(root) || /^[\\/]/.test(url);

function check_url(f, root) {
  if (!is_safe_component_url(f.FURL) || !joins_under_root(root, f.FURL)) {
    throw new launch_failure(
        'Error TAGnGenerDmw.RutaComponente: Ruta de componente no válida: ' + f.FURL,
    );
  }
}

function app_version(files, root, url) {
  const version = lookup(files, url);
  if (version === undefined) {
    throw new launch_failure(
        `Error TAGnGenerDmw.GetAppVersion: El archivo "${component_path(root, url)}" no existe.`,
    );
  }
  return version;
}

const encode_blanks = (f) => (f.FNombreProg = f.FNombreProg.replaceAll(' ', '%20'));

function erp(route, items, site, host) {
  const f = {kind: 'erp_activex', FSistema: 'ARDENO-ERP'};
  reset(f, route === 1 ? PLACEHOLDER : 'Valor_no_asignado');
  f.FSetSAdicional = '';
  f.addon_block = false;
  f.companion = false;
  try {
    count_check(f, items, 5);
    [f.FPrograma, f.FClassId, f.FURL, f.FNombreProg, f.FParametrosMenu] = items;
    const list = route === 1 ? items.filter((it) => !it.includes('sWindow')) : items;
    if (list.length === 6) {
      if (route === 1 && name_of(list[5]) === 'S')
        f.FSolvane = value_for(list, 'S');
      else
        f.FCriterio = 'CRITERIA=' + list[5];
    } else if (list.length === 7) {
      f.FCriterio = 'CRITERIA=' + list[5];
      f.FSolvane = value_for(list, name_of(list[6]));
    }
    const mark = route === 1 && [...f.FNombreProg].at(-1) === '.';
    const upper = ascii_upper(f.FURL);
    if (!upper.includes('.OCX') && !upper.includes('.CAB')) {
      f.FVersion = '';
    } else {
      check_url(f, site.erp_root);
      const companion = replace_first_ignoring_case(f.FURL, '.ocx', '.xqal');
      const companion_version = lookup(site.erp_files, companion);
      if (companion_version !== undefined) {
        f.companion = true;
        f.FVersion = '';
        f.FVersionXQAL = companion_version;
        f.FServidor = host.split(':')[0];
        f.FServidorWeb = host;
        const titulo = f.FNombreProg.replaceAll('%20', ' ');
        if (!f.FVersionXQAL.includes('14.0.0.')) {
          f.FBarraTitulo = title_bar(
              titulo, host, route === 5 ? 'https' : 'http', '/ardeno/img/arrow_left_dw.png');
        }
      } else {
        f.FVersion = '#version=' + app_version(site.erp_files, site.erp_root, f.FURL);
        if (f.FSolvane !== '') {
          f.addon_block = true;
          f.FSetSAdicional = f.FSolvane;
          f.FSolvane = '';
        }
      }
    }
    encode_blanks(f);
    f.FURL_RUTA = site.mount + '/opcion?' +
        [f.FPrograma, f.FClassId, f.FURL, f.FNombreProg, f.FParametrosMenu].join('&');
    if (f.companion && (route !== 1 || mark))
      f.kind = route === 5 ? 'erp_xbap_https' : 'erp_xbap_http';
  } catch (e) {
    if (!(e instanceof launch_failure)) throw e;
    if (f.FError === '') f.FError = failure_text(f, e.message);
    f.kind = 'error';
  }
  return f;
}

function hr(route, items, site, host) {
  const f = {kind: 'hr_activex', FSistema: 'PELVOR'};
  reset(f, PLACEHOLDER);
  f.FPelvorDiscovery = '';
  f.FFechaXQAL = '';
  f.closes_window = false;
  f.releases_library = false;
  try {
    count_check(f, items, 4);
    [f.FPrograma, f.FURL, f.FNombreProg, f.FParametrosMenu] = items;
    const list = items.filter((it) => !it.includes('sWindow'));
    if (list.length === 5) {
      if (name_of(list[4]) === 'P')
        f.FSolvane = value_for(list, 'P');
      else
        f.FCriterio = 'CRITERIA=' + list[4];
    } else if (list.length === 6) {
      f.FCriterio = 'CRITERIA=' + list[4];
      f.FSolvane = value_for(list, name_of(list[5]));
    }
    check_url(f, site.hr_root);
    f.FServidor = host.split(':')[0];
    f.FServidorWeb = host;
    const xqpl = lookup(site.hr_files, f.FURL + '.xqpl');
    f.FVersion = '';
    if (xqpl !== undefined) {
      f.FVersionXQAL = xqpl;
      f.FFechaXQAL = site.xqpl_date;
      f.FPelvorDiscovery = site.discovery_version;
      f.FURL += '.xqpl';
      f.releases_library = true;
    } else {
      f.FVersionXQAL = app_version(site.hr_files, site.hr_root, f.FURL + '.xqpe');
      f.FURL += '.xqpe';
      f.closes_window = true;
    }
    const titulo = f.FNombreProg;
    encode_blanks(f);
    f.FBarraTitulo =
        title_bar(titulo, host, route === 6 ? 'https' : 'http', '/img/arrow_left_dw.png');
    f.FURL_RUTA = site.mount + (route === 4 ? '/opcion4?' : '/opcion?') +
        [f.FPrograma, f.FURL, f.FNombreProg, f.FParametrosMenu].join('&');
    const viewer = route === 4 ? 'wpf' : site.viewer_type;
    if (ascii_lower(viewer) === 'wpf') f.kind = route === 6 ? 'hr_xbap_https' : 'hr_xbap_http';
  } catch (e) {
    if (!(e instanceof launch_failure)) throw e;
    if (f.FError === '') f.FError = failure_text(f, e.message);
    f.kind = 'error';
  }
  return f;
}

function legacy(items, site) {
  const f = {kind: 'legacy', FSistema: 'ARDENO-ERP'};
  reset(f, PLACEHOLDER);
  try {
    const fields = ['FPrograma', 'FClassId', 'FURL', 'FNombreProg'];
    fields.forEach((name, i) => {
      if (i >= items.length) throw new launch_failure(`List index out of bounds (${items.length})`);
      f[name] = items[i];
    });
    const list = items.filter((it) => !it.includes('sWindow'));
    let forwarded = '';
    if (list.length === 5) {
      if ([...list[4]].length <= 1)
        f.FParametrosMenu = list[4];
      else
        (f.FCriterio = 'CRITERIA=' + list[4]), (forwarded = list[4]);
    } else if (list.length === 6) {
      f.FParametrosMenu = list[4];
      f.FCriterio = 'CRITERIA=' + list[5];
      forwarded = list[5];
    }
    check_url(f, site.erp_root);
    if (lookup(site.erp_files, replace_first_ignoring_case(f.FURL, '.ocx', '.xqal')) !==
        undefined) {
      const forwarded_items = [f.FPrograma, f.FClassId, f.FURL, f.FNombreProg, f.FParametrosMenu];
      if (forwarded !== '') forwarded_items.push(forwarded);
      f.kind = 'redirect';
      f.redirect_items = forwarded_items;
      f.location = site.mount + '/opcion1?' + forwarded_items.map(percent_encode).join('&');
      return f;
    }
    const upper = ascii_upper(f.FURL);
    f.FVersion = upper.includes('.OCX') || upper.includes('.CAB') ?
        '#version=' + app_version(site.erp_files, site.erp_root, f.FURL) :
        '';
    encode_blanks(f);
    f.FURL_RUTA = site.mount + '/opcion?' +
        [f.FPrograma, f.FClassId, f.FURL, f.FNombreProg, f.FParametrosMenu].join('&');
  } catch (e) {
    if (!(e instanceof launch_failure)) throw e;
    f.FError = failure_text(f, e.message);
    f.kind = 'error';
  }
  return f;
}

// The items the server reads back from a query built by joining percent-encoded items: all
// of them but an empty last one, each through the code page (what it lacks arrives as "?").
export function items_received(items) {
  const kept = items.length > 0 && items.at(-1) === '' ? items.slice(0, -1) : items;
  return kept.map((it) => cp1252_bytes(it).map(cp1252_char).join(''));
}

// route: "Opcion", "Opcion1" to "Opcion6", "CerrarSesion" or any other path word.
export function expected_launch(route, items, site, host) {
  const got = items_received(items);
  const m = /^opcion([1-6]?)$/i.exec(route);
  if (/^cerrarsesion$/i.test(route)) return {kind: 'session_close'};
  if (!m) return {kind: 'error', FSistema: '', FError: ''};
  if (m[1] === '') return legacy(got, site);
  const n = Number(m[1]);
  return n % 2 ? erp(n, got, site, host) : hr(n, got, site, host);
}
