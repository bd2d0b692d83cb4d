/*
 * Pairs a fixed list of request targets with the component files they name. The two halves must
 * agree: the target part /ardeno/bin/Prog.ocx has its file at c/Sitios/Erp/ardeno/bin/Prog.ocx, so
 * a case with a new component needs a file laid out too, unless its absence is the point, as with
 * NoExiste.ocx. The site has to be laid out before the requests run. No INI file is written here,
 * so that is left to the caller.
 */
#include "page_cases.h"

#include "pe_writer.h"

namespace agn::testing {

namespace {

// The default layout describes a complete image with one version resource, so the chosen fault is
// the only thing that sets this file apart.
std::string broken_pe(pe_fault fault) {
  pe_layout layout;
  layout.fault = fault;
  return make_pe(layout);
}

}  // namespace

const std::vector<page_case>& page_cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The lambda lets the vector be const although one case is appended after the list.
  static const std::vector<page_case> cases = [] {
    // A case that gives only a target keeps the default host, srv:8080.
    std::vector<page_case> c = {
        {"/ardenocgi/AGnGener.dll/Otra?x=1"},
        {"/ardenocgi/AGnGener.dll"},
        {"/ardenocgi/agngener.dll/cerrarsesion"},
        {"/ardenocgi/AGnGener.dll/Opcion2?a&b&c"},
        {"/ardenocgi/AGnGener.dll/Opcion1?P&C&/ardeno/bin/Prog.ocx&N&M"},
        {"/ardenocgi/AGnGener.dll/Opcion3?P&C&/ardeno/bin/Xbap.OCX&N&M"},
        {"/ardenocgi/AGnGener.dll/Opcion1?Nombre+de%20programa&%ZZ"},
        {"/ardenocgi/AGnGener.dll/Opcion?a&b&c&d&e"},
        {"/ardenocgi/AGnGener.dll/Opcion1?P&C&/ardeno/bin/Prog.ocx&N+M&M&S=x%22y"},
        {"/ardenocgi/AGnGener.dll/Opcion1?P&C&/ardeno/bin/Xbap.OCX&N.&M"},
        {"/ardenocgi/AGnGener.dll/Opcion5?P&C&/ardeno/bin/Xbap.OCX&N&M&c&S=v"},
        {"/ardenocgi/AGnGener.dll/Opcion2?N%F3mina&/nomina/bin/Nomina&N+M&M&P=1"},
        {"/ardenocgi/AGnGener.dll/Opcion4?N&/personal/bin/Personal&N&M"},
        {"/ardenocgi/AGnGener.dll/Opcion4?N&/nomina/bin/Nomina&N&M"},
        {"/ardenocgi/AGnGener.dll/Opcion4?R&/recibos/bin/Recibos&R&M"},
        {"/ardenocgi/AGnGener.dll/Opcion6?N&/nomina/bin/Nomina&N&M"},
        {"/ardenocgi/AGnGener.dll/Opcion?P&C&/ardeno/bin/Prog.ocx&N&1"},
        {"/ardenocgi/AGnGener.dll/Opcion?P&C&/ardeno/bin/Xbap.OCX&N&X=10"},
        // Component files that are not what they claim: the error page, nothing worse.
        {"/ardenocgi/AGnGener.dll/Opcion1?P&C&/ardeno/bin/Truncado.ocx&N&M"},
        {"/ardenocgi/AGnGener.dll/Opcion1?P&C&/ardeno/bin/Bucle.ocx&N&M"},
        {"/ardenocgi/AGnGener.dll/Opcion1?P&C&/ardeno/bin/Miente.ocx&N&M"},
        {"/ardenocgi/AGnGener.dll/Opcion1?P&C&/ardeno/bin/NoExiste.ocx&N&M"},
        {"/ardenocgi/AGnGener.dll/Opcion1?Fuera&C&/../../Rh/nomina/bin/Nomina.ocx&N&M"},
        {"/ardenocgi/AGnGener.dll/bad%zzescape"},
        {"/elsewhere"},
    };
    // A host name longer than the first buffer any server variable is read into.
    c.push_back({"/ardenocgi/AGnGener.dll/Opcion1?P&C&/ardeno/bin/Prog.ocx&N&M",
                 std::string(600, 'h') + ".example:8080"});
    return c;
  }();
  return cases;
}

void lay_out_page_site(site_fixture& site) {
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Prog.ocx", {18, 0, 1, 1});
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.OCX", {18, 0, 1, 1});
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.xqal", {18, 0, 1, 2});
  site.add_versioned("c/Sitios/Rh/nomina/bin/Nomina.xqpl", {20, 1, 0, 4});
  site.add_versioned("c/Sitios/Rh/personal/bin/Personal.xqpe", {19, 0, 0, 7});
  site.add_versioned("c/Sitios/Rh/recibos/bin/Recibos.xqpl", {20, 2, 0, 1});
  site.add_versioned("c/Sitios/Rh/Pelvor/Ggen/bin1/PelvorDiscovery.dll.xqpl", {3, 1, 0, 0});
  // An odd second (the stamp rounds down to even) and one second after midnight (no time).
  site.set_mtime("c/Sitios/Rh/recibos/bin/Recibos.xqpl", utc_time(2025, 3, 9, 14, 7, 31));
  // Times are set after the files are written: utimensat needs an existing path, and writing the
  // file again would renew its time.
  site.set_mtime("c/Sitios/Rh/nomina/bin/Nomina.xqpl", utc_time(2024, 11, 2, 0, 0, 1));

  // The resource section comes last in the image, so the first half keeps the headers but loses
  // the version data.
  const std::string whole = make_versioned_pe({7, 0, 0, 1}, {7, 0, 0, 1});
  site.add_plain("c/Sitios/Erp/ardeno/bin/Truncado.ocx", whole.substr(0, whole.size() / 2));
  site.add_plain("c/Sitios/Erp/ardeno/bin/Bucle.ocx", broken_pe(pe_fault::loop_to_root));
  site.add_plain("c/Sitios/Erp/ardeno/bin/Miente.ocx", broken_pe(pe_fault::huge_data_size));
}

}  // namespace agn::testing
