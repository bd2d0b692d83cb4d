// The ERP launcher (/Opcion1, /Opcion3, /Opcion5) and the pages it answers with.
#include <gtest/gtest.h>

#include "text/escaping.h"

#include "launch_fixture.h"
#include "launch_pages.h"
#include "site_fixture.h"

namespace agn {
namespace {

using namespace testing;

// The page continues this text with the query's items in comma-separated form, as CountCheck lists
// them.
const std::string count_message =
    "N\xC3\xBAmero de par\xC3\xA1metros no v\xC3\xA1lidos. Actualice AGnMenus -- ";
// The launch address repeated inside the pages is built from this prefix, followed by "/opcion?"
// and the five positional items.
const std::string mount = "/ardenocgi/AGnGener.dll";
const std::string clsid = "11111111-2222-3333-4444-555555555555";

// Plants one component of each kind: Prog.ocx stands alone, while Xbap.OCX has a companion, the
// .xqal file of the same name beside it. Whether that companion exists decides which page a launch
// gets, so adding an .xqal for Prog would change what many tests below expect.
class ErpLaunch : public launch_fixture {
 protected:
  ErpLaunch() {
    site_.write_default_inis();
    site_.add_versioned("c/Sitios/Erp/ardeno/bin/Prog.ocx", {18, 0, 1, 1});
    site_.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.OCX", {18, 0, 1, 1});
    site_.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.xqal", {18, 0, 1, 1});
  }
};

TEST_F(ErpLaunch, ActiveXPageWithTheControlsVersionAndTheViewerAddOn) {
  // The URL says prog.ocx while the file is Prog.ocx, so the lookup must ignore letter case. The
  // "+" in the name is read as a blank and comes back as %20 in the address on the page.
  const std::string page =
      get("/Opcion1", "Nomina&" + clsid + "&/ardeno/bin/prog.ocx&Nomina+Mensual&MP1&S=abc");
  erp_activex_values v;
  // S is not part of the repeated address. It reaches forma2 through this script line, which is
  // why the object of that name must be on the page as well.
  v.solvane_adicional = "window.document.forma2.S = \"abc\";";
  v.men_para = "MP1";
  v.parametros = mount + "/opcion?Nomina&" + clsid + "&/ardeno/bin/prog.ocx&Nomina%20Mensual&MP1";
  v.title = "Nomina";
  v.ocx_adicional = crlf_lines(
      {"<object", "  classid=\"clsid:3C8E1F07-A926-4B31-8D45-E07B9A62D1C8\"", "  codebase=\"\"",
       "  width=0%", "  height=0%", "  name=\"forma2\">", "</object>"});
  v.classid = clsid;
  // The codebase keeps the URL as the query wrote it and adds the version read from the file.
  v.codebase = "/ardeno/bin/prog.ocx#version=18.0.1.1";
  EXPECT_EQ(page, erp_activex_page(v));
}

TEST_F(ErpLaunch, CompanionWithoutTheProgramMarkEmbedsTheViewerControl) {
  // The name is escaped twice: %2520 stands for %20, which in turn stands for a blank. The address
  // on the page carries "Nomina%20Mes", while the title bar shows "Nomina Mes" with no escape
  // left.
  const std::string page =
      get("/Opcion1", "Nomina&" + clsid + "&/ardeno/bin/Xbap.OCX&Nomina%2520Mes&MP&S=v1");
  erp_activex_values v;
  v.men_para = "MP";
  v.parametros = mount + "/opcion?Nomina&" + clsid + "&/ardeno/bin/Xbap.OCX&Nomina%20Mes&MP";
  v.servidor = "srv";
  v.servidorweb = "srv:8080";
  v.version_xqal = "18.0.1.1";
  v.s = "v1";
  v.title = "Nomina";
  v.barra = title_bar("Nomina Mes", "http://", "srv:8080", true);
  // The viewer's class id takes the place of the one in the query, which survives only inside
  // parametros. The codebase stays empty for the same reason: the control on the page is not the
  // component named by the URL.
  v.classid = "3C8E1F07-A926-4B31-8D45-E07B9A62D1C8";
  v.codebase = "";
  EXPECT_EQ(page, erp_activex_page(v));
}

TEST_F(ErpLaunch, XbapPagesCarryTheErpParameterList) {
  // The producer is the digit of the route; 3 builds its addresses with http and 5 with https, and
  // the rest of the page follows the same pattern.
  for (const int producer : {3, 5}) {
    SCOPED_TRACE(producer);
    const std::string route = producer == 3 ? "/Opcion3" : "/Opcion5";
    const std::string page =
        get(route, "Nomina&" + clsid + "&/ardeno/bin/Xbap.OCX&Nomina Mensual.&MP&crit \"x\";y");
    const std::string scheme = producer == 3 ? "http://" : "https://";
    xbap_values v;
    v.producer = producer;
    v.hostweb = "srv:8080/ardeno/";
    v.title = "ARDENO ERP - Nomina";
    v.barra = title_bar("Nomina Mensual.", scheme, "srv:8080", true);
    // The whole list sits in an HTML attribute, so each & of the launch address is written as
    // &amp;. The quotation marks of the criteria are dropped, turning crit "x";y into crit x;y,
    // and the blank in the program name becomes %20.
    v.address = "\"" + scheme + "srv:8080/ardenocgi/SolvaneViewer.xbap?Ardeno;srv;srv:8080;" +
                "CRITERIA=crit x;y;" + mount + "/opcion?Nomina&amp;" + clsid +
                "&amp;/ardeno/bin/Xbap.OCX&amp;Nomina%20Mensual.&amp;MP;MP;18.0.1.1;TCP;;;;;;\"";
    EXPECT_EQ(page, xbap_page(v));
  }
}

TEST_F(ErpLaunch, PageChoiceByRouteCompanionAndProgramMark) {
  struct choice {
    std::string route;
    std::string component;
    std::string program;
    std::string expect;  // a line only that page has
  };
  const std::string xbap_http = "<iframe src=\"http://";
  const std::string xbap_https = "<iframe src=\"https://";
  const std::string own_control = "classid=\"clsid:" + clsid + "\"";
  const std::string viewer_control = "classid=\"clsid:3C8E1F07-A926-4B31-8D45-E07B9A62D1C8\"";
  // Without a companion the page holds the component's own control, whatever the route or the
  // name. With one, /Opcion3 and /Opcion5 give the XBAP page, while /Opcion1 does so only for a
  // name that ends in a dot and otherwise embeds the viewer control. The last row shows that both
  // the route and the file name ignore letter case.
  const choice cases[] = {
      {"/Opcion1", "/ardeno/bin/Xbap.OCX", "Nomina.", xbap_http},
      {"/Opcion1", "/ardeno/bin/Xbap.OCX", "Nomina", viewer_control},
      {"/Opcion1", "/ardeno/bin/Prog.ocx", "Nomina.", own_control},
      {"/Opcion3", "/ardeno/bin/Xbap.OCX", "Nomina", xbap_http},
      {"/Opcion3", "/ardeno/bin/Prog.ocx", "Nomina.", own_control},
      {"/Opcion5", "/ardeno/bin/Xbap.OCX", "Nomina", xbap_https},
      {"/Opcion5", "/ardeno/prog/app.exe", "Nomina.", own_control},
      {"/OPCION1", "/ardeno/bin/Xbap.ocx", "x.", xbap_http},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.component + " " + c.program);
    const std::string page =
        get(c.route, "Nomina&" + clsid + "&" + c.component + "&" + c.program + "&MP");
    EXPECT_NE(page.find(c.expect), std::string::npos) << page;
  }
}

TEST_F(ErpLaunch, ExtraItemsByRoute) {
  struct extra {
    std::string route;
    std::string extras;  // after the five positional items
    std::string params;
    std::string s;
  };
  // On /Opcion1 items containing "sWindow", in exactly that case, are dropped first; /Opcion3
  // keeps them. One item left over becomes the criteria, except that S=abc on /Opcion1 sets S
  // instead. With two, the first is the criteria and the second supplies the value: crit and T=v
  // give "v". Three left over count as none. In S=first&S=second the value is "first", the one
  // found first under that name. With nothing assigned, the text has blanks on /Opcion1 and
  // underscores on /Opcion3.
  const extra cases[] = {
      {"/Opcion1", "", "Valor no asignado", ""},
      {"/Opcion3", "", "Valor_no_asignado", ""},
      {"/Opcion1", "&S=abc", "Valor no asignado", "abc"},
      {"/Opcion1", "&s=abc", "CRITERIA=s=abc", ""},
      {"/Opcion3", "&S=abc", "CRITERIA=S=abc", ""},
      {"/Opcion5", "&S=abc", "CRITERIA=S=abc", ""},
      {"/Opcion1", "&crit&T=v", "CRITERIA=crit", "v"},
      {"/Opcion3", "&crit&T=v", "CRITERIA=crit", "v"},
      {"/Opcion1", "&crit&T=v&extra", "Valor no asignado", ""},
      {"/Opcion1", "&sWindow=1", "Valor no asignado", ""},
      {"/Opcion3", "&sWindow=1", "CRITERIA=sWindow=1", ""},
      {"/Opcion1", "&SWINDOW=1", "CRITERIA=SWINDOW=1", ""},
      {"/Opcion1", "&xsWindowx&crit&T=v", "CRITERIA=crit", "v"},
      {"/Opcion1", "&crit&sWindow=2&T=v", "CRITERIA=crit", "v"},
      {"/Opcion1", "&sWindow=1&sWindow=2&crit&T=v&sWindow", "CRITERIA=crit", "v"},
      {"/Opcion1", "&crit&Name", "CRITERIA=crit", ""},
      {"/Opcion1", "&S=first&T", "CRITERIA=S=first", ""},
      {"/Opcion1", "&S=first&S=second", "CRITERIA=S=first", "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + c.extras);
    const std::string page = get(c.route, "P&C&/ardeno/prog/app.exe&N&M" + c.extras);
    EXPECT_NE(page.find("forma1.params = \"" + c.params + "\";"), std::string::npos) << page;
    EXPECT_NE(page.find("forma1.S = \"" + c.s + "\";"), std::string::npos) << page;
  }
}

TEST_F(ErpLaunch, PositionalItemsAreTakenBeforeTheFilter) {
  // Here sWindow is the fourth item, the program's name, and must stay; filtering before the five
  // positions are taken would leave only four items.
  const std::string page = get("/Opcion1", "P&C&/ardeno/prog/app.exe&sWindow&M");
  EXPECT_NE(page.find("opcion?P&C&/ardeno/prog/app.exe&sWindow&M\";"), std::string::npos);
}

TEST_F(ErpLaunch, CountCheck) {
  // Fewer than five items are refused and listed in the message. Items with a blank or a quotation
  // mark are quoted, with inner marks doubled, so b"c becomes "b""c". An & between literal
  // quotation marks does not split, which makes the third query three items. A final & ends the
  // last item without starting another, so "&" alone is one empty item.
  const std::pair<std::string, std::string> cases[] = {
      {"a&b c&d&e", "a,\"b c\",d,e"},
      {"a&b%22c&d&e", "a,\"b\"\"c\",d,e"},
      {"a&\"b&c\"&d", "a,\"\"\"b&c\"\"\",d"},
      {"", ""},
      {"&", "\"\""},
      {"a&&c&d", "a,,c,d"},
      {"sWindow&a&b&c&d&", ""},  // five items counted, the filter comes later: passes
  };
  for (const auto& [query, comma] : cases) {
    SCOPED_TRACE(query);
    const std::string page = get("/Opcion1", query);
    if (query.starts_with("sWindow")) {
      EXPECT_EQ(page.find("Error Web Server"), std::string::npos);
    } else {
      EXPECT_EQ(page, error_page("ARDENO-ERP", count_message + comma));
    }
  }
}

TEST_F(ErpLaunch, FourteenRuleDropsTheTitleBar) {
  const std::pair<file_version, bool> cases[] = {
      {{14, 0, 0, 5}, false}, {{114, 0, 0, 7}, false}, {{14, 0, 0, 12}, false},
      {{18, 0, 1, 1}, true},  {{14, 0, 1, 0}, true},
  };
  for (const auto& [version, bar] : cases) {
    // Only the companion is rewritten and the application stays the same, so a version remembered
    // from the pass before, or one read from Xbap.OCX, would give the wrong answer.
    site_.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.xqal", version);
    const std::string page = get("/Opcion3", "P&C&/ardeno/bin/Xbap.OCX&N&M");
    EXPECT_EQ(page.find("dvHerramientas") != std::string::npos, bar) << version_text(version);
  }
}

TEST_F(ErpLaunch, TitleBarValuesAreEscaped) {
  const std::string page = get("/Opcion3", "P&C&/ardeno/bin/Xbap.OCX&%3Cb%3E%22x%22%26.&M");
  EXPECT_NE(page.find("width: 100%\">&lt;b&gt;&quot;x&quot;&amp;.\r\n"), std::string::npos);
  const std::string evil_host = body_text(app_.handle(make_request(
      {.path_info = "/Opcion3", .query = "P&C&/ardeno/bin/Xbap.OCX&N&M", .host = "a\"b<c:1"})));
  // The header's port 1 gives way to 8080, while its host name is carried into the page and
  // escaped for an HTML attribute.
  EXPECT_NE(evil_host.find("src=\"http://a&quot;b&lt;c:8080/ardeno/img"), std::string::npos);
  // Inside a CSS string the escape is a backslash and hex digits, and the blank after it ends the
  // number. Without the blank, \22 followed by b would be read as the single number 22b.
  EXPECT_NE(evil_host.find("url('http://a\\22 b\\3C c:8080/ardeno//img"), std::string::npos);
}

TEST_F(ErpLaunch, FailuresCarryTheErrorFields) {
  struct failure {
    std::string name;
    std::function<void(site_fixture&)> arrange;
    std::string query;
    std::string error;
  };
  // VER tells how far a launch got: a missing file leaves it unassigned, while a file whose
  // version cannot be read leaves it empty. In the two escape cases P and C are reported as
  // unassigned although they are well formed, because one bad escape fails the whole query. The
  // position counts from 1 within the item: in 50%ZZ the percent sign is the third character.
  const failure cases[] = {
      {"no ERP INI file", [](site_fixture& s) { s.remove("c/ardeno.ini"); },
       "P&C&/ardeno/bin/Prog.ocx&N&M",
       "Error TAGnGenerDmw.GetPathWeb: Problemas leyendo ruta WebSite: Error "
       "TAGnGenerDmw.GetPathWeb: "
       "Archivo C:\\ardeno.ini no encontrado. Verifique configuracion con AGnConfi.exe -- "
       " - PRG :P - CID :C - URL :/ardeno/bin/Prog.ocx - PRM :M - VER :Valor no asignado"},
      {"component missing", [](site_fixture&) {}, "P&C&/ardeno/bin/Nada.ocx&N&M",
       "Error TAGnGenerDmw.GetAppVersion: El archivo \"C:\\Sitios\\Erp\\ardeno/bin/Nada.ocx\" no "
       "existe. --  - PRG :P - CID :C - URL :/ardeno/bin/Nada.ocx - PRM :M - VER :Valor no "
       "asignado"},
      {"companion unreadable",
       [](site_fixture& s) { s.add_plain("c/Sitios/Erp/ardeno/bin/Xbap.xqal", "texto"); },
       "P&C&/ardeno/bin/Xbap.OCX&N&M",
       "Error TAGnGenerDmw.GetAppVersion: No se pudo leer la versi\xC3\xB3n del archivo: "
       "C:\\Sitios\\Erp\\ardeno/bin/Xbap.xqal --  - PRG :P - CID :C - URL :/ardeno/bin/Xbap.OCX - "
       "PRM :M - VER :"},
      {"cabinet without version",
       [](site_fixture& s) { s.add_plain("c/Sitios/Erp/ardeno/bin/prog.cab", "MSCF"); },
       "P&C&/ardeno/bin/prog.cab&N&M",
       "Error TAGnGenerDmw.GetAppVersion: No se pudo leer la versi\xC3\xB3n del archivo: "
       "C:\\Sitios\\Erp\\ardeno/bin/prog.cab --  - PRG :P - CID :C - URL :/ardeno/bin/prog.cab - "
       "PRM :M - VER :"},
      {"bad escape", [](site_fixture&) {}, "P&C&50%ZZ&N&M",
       "Invalid URL encoded character (%ZZ) at position 3 --  - PRG :Valor no asignado - CID "
       ":Valor "
       "no asignado - URL :Valor no asignado - PRM : - VER :Valor no asignado"},
      {"short escape", [](site_fixture&) {}, "P&C&U&N&50%2",
       "Error decoding URL style (%XX) encoded string at position 3 --  - PRG :Valor no asignado - "
       "CID :Valor no asignado - URL :Valor no asignado - PRM : - VER :Valor no asignado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site_fixture site;
    site.write_default_inis();
    site.add_versioned("c/Sitios/Erp/ardeno/bin/Prog.ocx", {18, 0, 1, 1});
    site.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.OCX", {18, 0, 1, 1});
    // Runs after the usual files are planted and before the application exists, so a case can take
    // away or spoil one piece and the application meets the site in that state from the start.
    c.arrange(site);
    web_application app(site.environment(), 1);
    const auto answer = app.handle(make_request({.path_info = "/Opcion1", .query = c.query}));
    // A failed launch still answers with status 200; the error shows only in the page's text.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(body_text(answer), error_page("ARDENO-ERP", c.error));
  }
}

TEST_F(ErpLaunch, NoFieldOfAnEarlierRequestReachesALaterPage) {
  get("/Opcion1", "P&C&/ardeno/bin/Xbap.OCX&N&M&S=abc");
  // The first & after N2 opens an empty fifth item and the last one closes it, so the count is met
  // with nothing in that field. A value left from the request before, such as M or abc, would
  // therefore show up in the page comparison.
  const std::string page = get("/Opcion1", "Q&D&/ardeno/prog/app.exe&N2&&");
  erp_activex_values v;
  v.parametros = mount + "/opcion?Q&D&/ardeno/prog/app.exe&N2&";
  v.title = "Q";
  v.classid = "D";
  v.codebase = "/ardeno/prog/app.exe";
  EXPECT_EQ(page, erp_activex_page(v));
  get("/Opcion2", "a&b&c&d");  // an HR request on the same instance
  EXPECT_EQ(get("/Opcion1", "Q&D&/ardeno/prog/app.exe&N2&&"), erp_activex_page(v));
}

// A launch that fails on its query (a bad escape, too few items) after a launch on the same
// instance answers as on a fresh one: none of the earlier items shows in its error page, which
// names the items of a query that could not be decoded as not assigned.
TEST_F(ErpLaunch, AFailureOnTheQueryShowsNoItemOfAnEarlierLaunch) {
  // The HR launch listed below needs these files to succeed.
  site_.add_versioned("c/Sitios/Rh/nomina/bin/Nomina.xqpl", {20, 1, 0, 4});
  site_.add_versioned("c/Sitios/Rh/Pelvor/Ggen/bin1/PelvorDiscovery.dll.xqpl", {3, 1, 0, 0});
  const std::pair<std::string, std::string> earlier[] = {
      {"/Opcion1", "Prog&CID&/ardeno/bin/Prog.ocx&Nombre&MP"},
      {"/Opcion2", "Nom&/nomina/bin/Nomina&Nombre&MP"},
  };
  const std::string routes[] = {"/Opcion1", "/Opcion3", "/Opcion5",
                                "/Opcion2", "/Opcion4", "/Opcion6"};
  // Two queries fail on decoding and two on the number of items, so both ways of failing before a
  // launch gets going are covered.
  const std::string failing[] = {"P&C&50%ZZ&N&M", "P&C&U&N&50%2", "a&b", ""};
  for (const std::string& route : routes) {
    for (const std::string& query : failing) {
      // The expected page comes from an instance that has served nothing else, so the comparison
      // needs no message text of its own.
      web_application fresh(site_.environment(), 1);
      const http_answer answer = fresh.handle(make_request({.path_info = route, .query = query}));
      ASSERT_TRUE(answer.failure);
      const std::string expected = body_text(answer);
      for (const auto& [before, before_query] : earlier) {
        SCOPED_TRACE(route + "?" + query + " after " + before);
        // The earlier launch has to succeed; had it failed, it might have left no items behind and
        // the check would prove little.
        ASSERT_FALSE(
            app_.handle(make_request({.path_info = before, .query = before_query})).failure);
        EXPECT_EQ(get(route, query), expected);
      }
    }
  }
}

TEST_F(ErpLaunch, ScriptValuesCannotBreakOut) {
  const std::string hostile = "a\"b\\c</script><script>alert(1)</script>\r\n&;";
  // The escaped form of the text above. The & must be written as %26, since a bare one would split
  // the item in two.
  const std::string encoded =
      "a%22b%5Cc%3C%2Fscript%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E%0D%0A%26%3B";
  const std::string page = get("/Opcion1", "P&C&/ardeno/prog/app.exe&N&" + encoded);
  EXPECT_NE(page.find("forma1.men_para = \"a\\\"b\\\\c\\u003C/script>\\u003Cscript>alert(1)\\u003C/"
                      "script>\\r\\n&;\";"),
            std::string::npos)
      << page;
  // The page has closing script tags of its own, so the search is for the pair of tags that only
  // the item's text contains.
  EXPECT_EQ(page.find("</script><script>"), std::string::npos);
  (void)hostile;
}

TEST_F(ErpLaunch, TraversingComponentUrlsAreRefusedBeforeAnyFileIsRead) {
  // A versioned file outside the ERP site root that a traversal would reach.
  site_.add_versioned("c/secret.ocx", {6, 6, 6, 6});
  site_.add_versioned("c/secret.xqal", {6, 6, 6, 6});
  // The forms climb with dots, with either slash and with blanks between the dots, or name a
  // drive, a network share or a file stream. The last two hide a control character behind an
  // escape, so the check has to see the decoded URL.
  const std::string forms[] = {"/../../secret.ocx", "..\\..\\secret.ocx", "/a/../../../secret.ocx",
                               "/ . . /x.ocx",      "/.../secret.ocx",    "C:/secret.ocx",
                               "//srv/share/x.ocx", "\\\\srv\\x.ocx",     "/x.ocx:stream",
                               "/a%09b.ocx",        "/a%00.ocx"};
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    for (const std::string route : {"/Opcion1", "/Opcion3", "/Opcion5"}) {
      const std::string page = get(route, "P&C&" + form + "&N&M");
      EXPECT_EQ(page.find("6.6.6.6"), std::string::npos);
      EXPECT_NE(page.find("Error Web Server: Error TAGnGenerDmw.RutaComponente: Ruta de componente "
                          "no v\xC3\xA1lida: "),
                std::string::npos)
          << page;
    }
  }
  // A URL that looks at no file is not affected.
  EXPECT_EQ(get("/Opcion1", "P&C&/../x.exe&N&M").find("Error Web Server"), std::string::npos);
}

TEST_F(ErpLaunch, CabinetComponentIsItsOwnCompanion) {
  site_.add_versioned("c/Sitios/Erp/ardeno/bin/prog.cab", {3, 2, 1, 0});
  const std::string page = get("/Opcion3", "P&C&/ardeno/bin/prog.cab&N&M");
  EXPECT_NE(page.find(";3.2.1.0;TCP;;;;;;\""), std::string::npos) << page;
}

}  // namespace
}  // namespace agn
