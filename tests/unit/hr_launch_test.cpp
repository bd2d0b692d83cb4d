// The HR launcher (/Opcion2, /Opcion4, /Opcion6) and the pages it answers with.
#include <gtest/gtest.h>

#include "text/escaping.h"

#include <ctime>
#include <functional>

#include "launch_fixture.h"
#include "launch_pages.h"
#include "site_fixture.h"

namespace agn {
namespace {

using namespace testing;
using namespace std::string_literals;

// The path that the relaunch address in the ActiveX page starts with; the tests append the option
// route and the re-encoded items to it.
const std::string mount = "/ardenocgi/AGnGener.dll";
// This script line belongs to a launch through an .xqpl companion and the one below to a launch
// through .xqpe. A page has one or the other.
const std::string liberar = "window.document.forma1.LiberarP = 1;";
const std::string cerrar = "window.open('', '_self',''); window.close();";

// Lays out a site under c/Sitios/Rh, the root that a component URL such as /nomina/bin/Nomina is
// resolved against. The versions all differ, so the one in a page tells which file was read.
// Nomina has an .xqpl companion and Otro has none. The write time of Nomina has an odd second on
// purpose: 09:05:07 appears in the date stamp as 09:05:06.
void lay_out_hr_site(site_fixture& site, std::string_view viewer_type) {
  site.write_default_inis(viewer_type);
  site.add_versioned("c/Sitios/Rh/nomina/bin/Nomina.xqpl", {20, 1, 0, 4});
  site.set_mtime("c/Sitios/Rh/nomina/bin/Nomina.xqpl", utc_time(2026, 12, 19, 9, 5, 7));
  site.add_versioned("c/Sitios/Rh/nomina/bin/Otro.xqpe", {7, 0, 0, 1});
  site.add_versioned("c/Sitios/Rh/nomina/bin/Otro.xqpl.xqpe", {7, 0, 0, 2});
  site.add_versioned("c/Sitios/Rh/Pelvor/Ggen/bin1/PelvorDiscovery.dll.xqpl", {3, 1, 0, 0});
}

class HrLaunch : public launch_fixture {
 protected:
  HrLaunch() { lay_out_hr_site(site_, "activex"); }
};

TEST_F(HrLaunch, ActiveXPageWithTheXqplCompanion) {
  // The first four items are required and P=abc is an extra. %F3 is the windows-1252 byte for the
  // accented letter, which the expected values hold as UTF-8.
  const std::string page = get("/Opcion2", "N%F3mina&/nomina/bin/Nomina&N%F3mina+Mensual&MP&P=abc");
  hr_activex_values v;
  v.men_para = "MP";
  // Rebuilt from the four required items: the component gains the extension of the companion
  // found, the + of the query returns as %20, and the extra P item is left out.
  v.parametros = mount + "/opcion?N\xC3\xB3mina&/nomina/bin/Nomina.xqpl&N\xC3\xB3mina%20Mensual&MP";
  v.servidorweb = "srv:8080";
  v.discovery = "3.1.0.0";
  v.version_xqal = "20.1.0.4";
  v.p = "abc";
  v.liberar = liberar;
  v.title = "N\xC3\xB3mina";
  EXPECT_EQ(page, hr_activex_page(v));
}

TEST_F(HrLaunch, ActiveXPageWithTheXqpeCompanion) {
  const std::string page = get("/Opcion6", "Otro&/nomina/bin/Otro&Otro&&crit \"q\"");
  hr_activex_values v;
  // The fourth item is empty but still counts, so the address keeps its trailing &.
  v.parametros = mount + "/opcion?Otro&/nomina/bin/Otro.xqpe&Otro&";
  // The quotes around q reach the page with a backslash before each, because the value is written
  // inside a script string. The discovery version stays unset here, as this launch uses an .xqpe
  // companion.
  v.params = "CRITERIA=crit \\\"q\\\"";
  v.servidorweb = "srv:8080";
  v.version_xqal = "7.0.0.1";
  v.cerrar_ventana = cerrar;
  v.title = "Otro";
  EXPECT_EQ(page, hr_activex_page(v));
}

TEST(HrXbap, PagesCarryTheHrParameterList) {
  struct xbap_case {
    std::string route;
    int producer;
    std::string scheme;
    std::string relaunch_route;
  };
  // /Opcion6 differs from the other two in its producer number and in using https.
  const xbap_case cases[] = {{"/Opcion2", 4, "http://", "/opcion?"},
                             {"/Opcion4", 4, "http://", "/opcion4?"},
                             {"/Opcion6", 6, "https://", "/opcion?"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    site_fixture site;
    lay_out_hr_site(site, "wpf");
    web_application app(site.environment(), 1);
    const std::string page = body_text(app.handle(make_request(
        {.path_info = c.route, .query = "Mi+prog&/nomina/bin/Nomina&N%F3mina+Mensual&MP"})));
    xbap_values v;
    v.producer = c.producer;
    v.hostweb = "srv:8080";
    v.title = "PELVOR HR - Mi prog";
    // The bar shows the third item, the title above the first.
    v.barra = title_bar("N\xC3\xB3mina Mensual", c.scheme, "srv:8080", false);
    // The fields after the ? are separated by semicolons: a fixed name, the P value (empty here),
    // the version, the date stamp, the component, the first item and the host. Mi prog is wrapped
    // in &quot;, whose own semicolon is not a separator; the one-word O in
    // XqpeLaunchHasNoDateStamp is not wrapped.
    v.address = "\"" + c.scheme +
                "srv:8080/cgi/SolvaneViewer.xbap?Pelvor;;20.1.0.4;19/12/2026_09:05:06;"
                "/nomina/bin/Nomina.xqpl;&quot;Mi prog&quot;;srv:8080\"";
    EXPECT_EQ(page, xbap_page(v));
  }
}

// One instance that made a stamp makes the companion's new one once its write time changes,
// and the old one again when it changes back.
TEST(HrXbap, TheDateStampFollowsTheCompanionsWriteTime) {
  site_fixture site;
  lay_out_hr_site(site, "wpf");
  web_application app(site.environment(), 1);
  // Requests the page again at each call, so the stamp reflects the file as it is at that moment.
  const auto stamp = [&] {
    const std::string page = body_text(
        app.handle(make_request({.path_info = "/Opcion4", .query = "P&/nomina/bin/Nomina&N&M"})));
    const std::size_t at = page.find(";20.1.0.4;");
    // The version with its two semicolons is 10 characters, and the stamp behind it, as in
    // 19/12/2026_09:05:06, is 19. If the version is not found, the whole page is returned so that
    // the failed comparison shows it.
    return at == std::string::npos ? page : page.substr(at + 10, 19);
  };
  const std::string companion = "c/Sitios/Rh/nomina/bin/Nomina.xqpl";
  EXPECT_EQ(stamp(), "19/12/2026_09:05:06");
  site.set_mtime(companion, utc_time(2027, 1, 2, 10, 11, 13));
  EXPECT_EQ(stamp(), "02/01/2027_10:11:12");
  // Moves the time backwards, which a stamp refreshed just for newer files would miss.
  site.set_mtime(companion, utc_time(2026, 12, 19, 9, 5, 7));
  EXPECT_EQ(stamp(), "19/12/2026_09:05:06");
}

TEST(HrXbap, XqpeLaunchHasNoDateStamp) {
  site_fixture site;
  lay_out_hr_site(site, "wpf");
  web_application app(site.environment(), 1);
  const std::string page = body_text(
      app.handle(make_request({.path_info = "/Opcion4", .query = "O&/nomina/bin/Otro&O&M&P=v"})));
  // The P value v fills the second field, and the date field between the version and the component
  // is empty but keeps its semicolons.
  EXPECT_NE(page.find("?Pelvor;v;7.0.0.1;;/nomina/bin/Otro.xqpe;O;srv:8080\""), std::string::npos)
      << page;
}

TEST(HrViewer, TypeChoosesThePage) {
  struct viewer_case {
    std::string ini_type;  // empty: no [Viewer] section
    std::string route;
    std::string expect;
  };
  const std::string xbap_http = "<iframe src=\"http://";
  const std::string xbap_https = "<iframe src=\"https://";
  const std::string activex = "<OBJECT";
  // The URL already ends in .xqpl, so the companion has been found by the time the viewer type is
  // read.
  const std::string no_type =
      "Error TAGnGenerDmw.GetVisorWebPelvor: Problemas leyendo visor WebSite: Error "
      "TAGnGenerDmw.GetVisorWebPelvor: Archivo C:\\pelvor.ini no encontrado. Verifique "
      "configuracion con AGnConfi.exe --  - PRG :P - CID :Valor no asignado - URL "
      ":/nomina/bin/Nomina.xqpl - PRM :M - VER :";
  // /Opcion2 and /Opcion6 compare the type exactly: wpf gives the XBAP page, while WPF and Wpf get
  // the ActiveX one. /Opcion4 gives the XBAP page with activex and even with no type at all, so a
  // missing section is no error there.
  const viewer_case cases[] = {
      {"wpf", "/Opcion2", xbap_http},     {"WPF", "/Opcion2", activex},
      {"activex", "/Opcion2", activex},   {"wpf", "/Opcion6", xbap_https},
      {"Wpf", "/Opcion6", activex},       {"", "/Opcion2", no_type},
      {"", "/Opcion6", no_type},          {"", "/Opcion4", xbap_http},
      {"activex", "/Opcion4", xbap_http},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini_type + " " + c.route);
    site_fixture site;
    lay_out_hr_site(site, c.ini_type);
    web_application app(site.environment(), 1);
    const std::string page = body_text(
        app.handle(make_request({.path_info = c.route, .query = "P&/nomina/bin/Nomina&N&M"})));
    // The error page is compared whole. For the others a marker is enough, as the page contents
    // are covered by the tests above.
    if (c.expect == no_type) {
      EXPECT_EQ(page, error_page("PELVOR", no_type));
    } else {
      EXPECT_NE(page.find(c.expect), std::string::npos) << page;
    }
  }
}

TEST_F(HrLaunch, ExtraItems) {
  struct extra {
    std::string extras;
    std::string params;
    std::string p;
  };
  // sWindow=1 is dropped before the extras are counted. A single extra is the P value if it starts
  // with a capital P=, otherwise the criteria. Of two, the first is the criteria even when it
  // reads P=a, and the second supplies P: X=v gives v, Q gives nothing. With three, both values
  // stay at their defaults, as they do with none.
  const extra cases[] = {
      {"", "Valor no asignado", ""},
      {"&P=abc", "Valor no asignado", "abc"},
      {"&p=abc", "CRITERIA=p=abc", ""},
      {"&crit", "CRITERIA=crit", ""},
      {"&crit&X=v", "CRITERIA=crit", "v"},
      {"&P=a&Q", "CRITERIA=P=a", ""},
      {"&crit&X=v&more", "Valor no asignado", ""},
      {"&sWindow=1&crit", "CRITERIA=crit", ""},
      {"&crit&sWindow=1&X=v", "CRITERIA=crit", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extras);
    const std::string page = get("/Opcion2", "P&/nomina/bin/Nomina&N&M" + c.extras);
    EXPECT_NE(page.find("forma1.params = \"" + c.params + "\";"), std::string::npos) << page;
    EXPECT_NE(page.find("forma1.P = \"" + c.p + "\";"), std::string::npos) << page;
  }
}

TEST_F(HrLaunch, FailuresCarryTheErrorFields) {
  struct failure {
    std::string name;
    // Changes the finished layout before the application is built, to break one thing per case.
    std::function<void(site_fixture&)> arrange;
    std::string query;
    std::string error;
  };
  // The fields after the message show how far the launch got. VER still reads Valor no asignado
  // when the INI or the component path fails, and is empty once reading a version has failed. The
  // missing companion is reported as .xqpe because that is the second and last name tried. The row
  // with a NUL needs the s suffix: built from a plain literal, the expected string would end at
  // that byte.
  const failure cases[] = {
      {"three items", [](site_fixture&) {}, "a&b&c",
       "N\xC3\xBAmero de par\xC3\xA1metros no v\xC3\xA1lidos. Actualice AGnMenus -- a,b,c"},
      {"no HR INI", [](site_fixture& s) { s.remove("c/pelvor.ini"); }, "P&/nomina/bin/Nomina&N&M",
       "Error TAGnGenerDmw.GetPathWeb: Problemas leyendo ruta WebSite: Error "
       "TAGnGenerDmw.GetPathWeb: "
       "Archivo C:\\pelvor.ini no encontrado. Verifique configuracion con AGnConfi.exe --  - PRG "
       ":P - "
       "CID :Valor no asignado - URL :/nomina/bin/Nomina - PRM :M - VER :Valor no asignado"},
      {"no companion", [](site_fixture&) {}, "P&/nomina/bin/Nada&N&M",
       "Error TAGnGenerDmw.GetAppVersion: El archivo \"C:\\Sitios\\Rh\\nomina/bin/Nada.xqpe\" no "
       "existe. --  - PRG :P - CID :Valor no asignado - URL :/nomina/bin/Nada - PRM :M - VER :"},
      {"xqpl without version",
       [](site_fixture& s) { s.add_plain("c/Sitios/Rh/nomina/bin/Nomina.xqpl", "MZ"); },
       "P&/nomina/bin/Nomina&N&M",
       "Error TAGnGenerDmw.GetAppVersion: No se pudo leer la versi\xC3\xB3n del archivo: "
       "C:\\Sitios\\Rh\\nomina/bin/Nomina.xqpl --  - PRG :P - CID :Valor no asignado - URL "
       ":/nomina/bin/Nomina - PRM :M - VER :"},
      {"no discovery file",
       [](site_fixture& s) { s.remove("c/Sitios/Rh/Pelvor/Ggen/bin1/PelvorDiscovery.dll.xqpl"); },
       "P&/nomina/bin/Nomina&N&M",
       "Error TAGnGenerDmw.GetAppVersion: El archivo "
       "\"C:\\Sitios\\Rh\\Pelvor\\Ggen\\bin1\\PelvorDiscovery.dll.xqpl\" no existe. --  - PRG :P - "
       "CID :Valor no asignado - URL :/nomina/bin/Nomina - PRM :M - VER :"},
      {"NUL in the component URL", [](site_fixture&) {}, "P&/nomina/bin/a%00b&N&M",
       "Error TAGnGenerDmw.RutaComponente: Ruta de componente no v\xC3\xA1lida: /nomina/bin/a\0b "
       "--  "
       "- PRG :P - CID :Valor no asignado - URL :/nomina/bin/a\0b - PRM :M - VER :Valor no asignado"s},
      {"traversal", [](site_fixture&) {}, "P&/../Erp/x&N&M",
       "Error TAGnGenerDmw.RutaComponente: Ruta de componente no v\xC3\xA1lida: /../Erp/x --  - "
       "PRG "
       ":P - CID :Valor no asignado - URL :/../Erp/x - PRM :M - VER :Valor no asignado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A site of its own for each case, since arrange() deletes or overwrites files that the next
    // case needs.
    site_fixture site;
    lay_out_hr_site(site, "activex");
    c.arrange(site);
    web_application app(site.environment(), 1);
    const auto page =
        body_text(app.handle(make_request({.path_info = "/Opcion2", .query = c.query})));
    EXPECT_EQ(page, error_page("PELVOR", c.error));
  }
}

TEST_F(HrLaunch, XqplWinsAndTheHrOnlyFieldsFollowTheCompanion) {
  // Otro.xqpl.xqpe exists but is never looked at for a component whose .xqpl is there.
  site_.add_versioned("c/Sitios/Rh/nomina/bin/Nomina.xqpe", {1, 1, 1, 1});
  std::string page = get("/Opcion2", "P&/nomina/bin/Nomina&N&M");
  EXPECT_NE(page.find("versionXQAL = \"20.1.0.4\""), std::string::npos);
  // The indent and the line end are part of the search, so the statement has to stand on a line of
  // its own.
  EXPECT_NE(page.find("        " + liberar + "\r\n"), std::string::npos);
  EXPECT_EQ(page.find(cerrar), std::string::npos);
  // The next request on the same instance uses the .xqpe file: nothing of the last one stays.
  page = get("/Opcion2", "P&/nomina/bin/Otro&N&M");
  // The launch before read a discovery version, so an empty value here shows that it was cleared
  // and not carried over.
  EXPECT_NE(page.find("VerPelvorDiscovery = \"\";"), std::string::npos);
  EXPECT_NE(page.find("        " + cerrar + "\r\n"), std::string::npos);
  EXPECT_EQ(page.find(liberar), std::string::npos);
}

}  // namespace
}  // namespace agn
