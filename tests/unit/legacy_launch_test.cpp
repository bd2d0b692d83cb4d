// The legacy launcher (/Opcion): its page, its redirect to /opcion1 and its failures.
#include <gtest/gtest.h>

#include "text/escaping.h"

#include "answer_headers.h"
#include "launch_fixture.h"
#include "launch_pages.h"
#include "site_fixture.h"

namespace agn {
namespace {

using namespace testing;

const std::string mount = "/ardenocgi/AGnGener.dll";

// The files on disk choose the outcome. Prog.ocx has no .xqal beside it and gives the page, a
// request for Xbap.ocx is redirected because Xbap.xqal exists, and app.exe is redirected because
// it is its own companion. otra.exe and Nada.ocx, used further down, are absent on purpose.
class LegacyLaunch : public launch_fixture {
 protected:
  LegacyLaunch() {
    site_.write_default_inis();
    site_.add_versioned("c/Sitios/Erp/ardeno/bin/Prog.ocx", {18, 0, 1, 1});
    site_.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.xqal", {18, 0, 1, 1});
    site_.add_versioned("c/Sitios/Erp/ardeno/prog/app.exe", {1, 0, 0, 0});
  }
  http_answer run(const std::string& query, const std::string& route = "/Opcion") {
    return handle(route, query);
  }
};

// Items are decoded and then written again: "Nomina+Mensual" is read with a space and comes back
// in parametros as "Nomina%20Mensual". The fifth item also fills men_para.
TEST_F(LegacyLaunch, PageWithTheControlsVersion) {
  const http_answer answer = run("Nomina&CID&/ardeno/bin/Prog.ocx&Nomina+Mensual&1");
  legacy_values v;
  v.men_para = "1";
  v.parametros = mount + "/opcion?Nomina&CID&/ardeno/bin/Prog.ocx&Nomina%20Mensual&1";
  v.title = "Nomina";
  v.classid = "CID";
  v.codebase = "/ardeno/bin/Prog.ocx#version=18.0.1.1";
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(body_text(answer), legacy_page(v));
}

// An absent .exe still gives the page, while an absent .ocx is a failure (the Nada.ocx row of
// Failures). The sixth item becomes the criteria and is left out of parametros, which ends at the
// fifth. Its %22 decodes to a quote, escaped with a backslash because the value stands inside a
// script string.
TEST_F(LegacyLaunch, PageWithoutAControlFileHasNoVersion) {
  const http_answer answer = run("P&C&/ardeno/prog/otra.exe&N&crit&x%22y");
  legacy_values v;
  v.men_para = "crit";
  v.parametros = mount + "/opcion?P&C&/ardeno/prog/otra.exe&N&crit";
  v.params = "CRITERIA=x\\\"y";
  v.title = "P";
  v.classid = "C";
  v.codebase = "/ardeno/prog/otra.exe";
  EXPECT_EQ(body_text(answer), legacy_page(v));
}

// What follows the four fixed items is sorted by count and by an equals sign. A single item goes
// to men_para, or to the criteria if it holds "=" (X=10 gives CRITERIA=X=10); of two, the first is
// men_para and the second the criteria. With three, or with sWindow=1, neither is filled.
TEST_F(LegacyLaunch, ExtraItemsWithoutACompanion) {
  struct extra {
    std::string extras;
    std::string men_para;
    std::string params;
  };
  const extra cases[] = {
      {"", "", "Valor no asignado"},
      {"&1", "1", "Valor no asignado"},
      {"&X=10", "", "CRITERIA=X=10"},
      {"&e&f", "e", "CRITERIA=f"},
      {"&e&f&g", "", "Valor no asignado"},
      {"&sWindow=1", "", "Valor no asignado"},
      {"&%E9", "\xC3\xA9", "Valor no asignado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extras);
    const std::string page = body_text(run("P&C&/ardeno/bin/Prog.ocx&N" + c.extras));
    // An empty men_para leaves a blank line where the assignment would stand. The brace before it
    // is part of the search, so that an unexpected assignment makes the test fail.
    const std::string menparam_line =
        c.men_para.empty()
            ? "      {\r\n        \r\n"
            : "      {\r\n        window.document.forma1.men_para = \"" + c.men_para + "\";\r\n";
    EXPECT_NE(page.find(menparam_line), std::string::npos) << page;
    EXPECT_NE(page.find("forma1.params = \"" + c.params + "\";"), std::string::npos) << page;
  }
}

// Each item is decoded and encoded again, so %0D%0A never becomes a real line break in the header
// and the %26 inside a name does not split it in two. The fifth place is written even when empty,
// which keeps the criteria sixth: X=10 gives "N&&X%3D10".
TEST_F(LegacyLaunch, RedirectAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"P&C&/ardeno/bin/Xbap.ocx&N", "P&C&%2Fardeno%2Fbin%2FXbap.ocx&N&"},
      {"P&C&/ardeno/bin/Xbap.ocx&N&1", "P&C&%2Fardeno%2Fbin%2FXbap.ocx&N&1"},
      {"P&C&/ardeno/bin/Xbap.ocx&N&X=10", "P&C&%2Fardeno%2Fbin%2FXbap.ocx&N&&X%3D10"},
      {"P&C&/ardeno/bin/Xbap.ocx&N&e&f", "P&C&%2Fardeno%2Fbin%2FXbap.ocx&N&e&f"},
      {"P&C&/ardeno/bin/Xbap.ocx&N&e&f&g", "P&C&%2Fardeno%2Fbin%2FXbap.ocx&N&"},
      {"P&C&/ardeno/bin/Xbap.ocx&N&sWindow=1", "P&C&%2Fardeno%2Fbin%2FXbap.ocx&N&"},
      {"P&C&/ardeno/bin/Xbap.ocx&Nomina Mensual",
       "P&C&%2Fardeno%2Fbin%2FXbap.ocx&Nomina%20Mensual&"},
      {"A%26B%E9%0D%0A&{C}&/ardeno/bin/Xbap.ocx&N~._-",
       "A%26B%E9%0D%0A&%7BC%7D&%2Fardeno%2Fbin%2FXbap.ocx&N~._-&"},
      // Its companion path is its own path: a component without ".ocx" that exists.
      {"P&C&/ardeno/prog/app.exe&N", "P&C&%2Fardeno%2Fprog%2Fapp.exe&N&"},
  };
  for (const auto& [query, forwarded] : cases) {
    SCOPED_TRACE(query);
    const http_answer answer = run(query);
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(header(answer, "Location"), mount + "/opcion1?" + forwarded);
  }
}

// The redirect page in the code page's bytes, its address escaped, and a Location of the same
// bytes: an ASCII mount, written without conversion, and one that is not, converted.
TEST_F(LegacyLaunch, RedirectPageInTheCodePagesBytes) {
  const std::string head =
      "<html><head><title>Object moved</title></head><body><h1>Object moved</h1>This document "
      "may be found <a href=\"";
  const std::string tail = "\">here</a>.</body></html>\r\n";
  const std::string items = "/opcion1?P&C&%2Fardeno%2Fbin%2FXbap.ocx&N&";
  // The same items as they stand in the page's link, where & has to be an entity; Location carries
  // them unescaped.
  const std::string escaped = "/opcion1?P&amp;C&amp;%2Fardeno%2Fbin%2FXbap.ocx&amp;N&amp;";
  // Any URL variable's bytes stand in both as they came: windows-1252 widens every byte.
  for (const std::string& url : {mount, std::string("/ard\xE9n<o>cgi/AG&nGener.dll")}) {
    SCOPED_TRACE(url);
    const http_answer answer = app_.handle(
        make_request({.path_info = "/Opcion", .query = "P&C&/ardeno/bin/Xbap.ocx&N", .url = url}));
    ASSERT_EQ(answer.status, 302);
    EXPECT_EQ(header(answer, "Location"), url + items);
    // Compared without body_text, so that the byte E9 of the second address is checked as sent:
    // one byte, where UTF-8 would have two.
    EXPECT_EQ(answer.body, head + escape_html(url) + escaped + tail);
    EXPECT_EQ(header(answer, "Content-Length"), std::to_string(answer.body.size()));
  }
}

// An encoded & has to survive two decodings: Mi%26Prog is read as Mi&Prog, forwarded as Mi%26Prog
// and read again as one item. Xbap.OCX itself is on disk here and the answer is still the
// redirect, so it is the companion that decides, not the component's absence.
TEST_F(LegacyLaunch, RedirectReadsBackTheSameItemsOnOpcion1) {
  site_.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.OCX", {18, 0, 1, 1});
  const http_answer redirect = run("Mi%26Prog+%E9&C&/ardeno/bin/Xbap.OCX&Nomina+Mensual.&e&k%3Dv");
  const std::string location = header(redirect, "Location");
  ASSERT_EQ(redirect.status, 302);
  const std::string query = location.substr(location.find('?') + 1);
  const std::string page = body_text(run(query, "/Opcion1"));
  EXPECT_NE(page.find("<title> ARDENO ERP - Mi&amp;Prog \xC3\xA9 </title>"), std::string::npos)
      << page;
  EXPECT_NE(page.find(";CRITERIA=k=v;"), std::string::npos) << page;
  EXPECT_NE(
      page.find(
          "Mi&amp;Prog \xC3\xA9&amp;C&amp;/ardeno/bin/Xbap.OCX&amp;Nomina%20Mensual.&amp;e;e;"),
      std::string::npos)
      << page;
}

// The legacy route accepts four items and redirects; the trailing & it adds does not make up for
// the fifth item, so the failure appears only on /opcion1.
TEST_F(LegacyLaunch, FourItemsRedirectToACountFailureOnOpcion1) {
  const std::string location = header(run("P&C&/ardeno/bin/Xbap.ocx&N"), "Location");
  const std::string page = body_text(run(location.substr(location.find('?') + 1), "/Opcion1"));
  EXPECT_NE(page.find("Actualice AGnMenus -- P,C,/ardeno/bin/Xbap.ocx,N"), std::string::npos);
}

TEST_F(LegacyLaunch, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&b&c",
       "List index out of bounds (3) --  - PRG :a - CID :b - URL :c - PRM : - VER :Valor no "
       "asignado"},
      {"",
       "List index out of bounds (0) --  - PRG :Valor no asignado - CID :Valor no asignado - URL "
       ":Valor no asignado - PRM : - VER :Valor no asignado"},
      {"P&C&/ardeno/bin/Nada.ocx&N&1",
       "Error TAGnGenerDmw.GetAppVersion: El archivo \"C:\\Sitios\\Erp\\ardeno/bin/Nada.ocx\" no "
       "existe. --  - PRG :P - CID :C - URL :/ardeno/bin/Nada.ocx - PRM :1 - VER :Valor no "
       "asignado"},
      {"P&C&50%ZZ&N",
       "Invalid URL encoded character (%ZZ) at position 3 --  - PRG :Valor no asignado - CID "
       ":Valor "
       "no asignado - URL :Valor no asignado - PRM : - VER :Valor no asignado"},
      {"P&C&/../Erp/ardeno/bin/Xbap.ocx&N",
       "Error TAGnGenerDmw.RutaComponente: Ruta de componente no v\xC3\xA1lida: "
       "/../Erp/ardeno/bin/Xbap.ocx --  - PRG :P - CID :C - URL :/../Erp/ardeno/bin/Xbap.ocx - PRM "
       ": "
       "- VER :Valor no asignado"},
  };
  for (const auto& [query, error] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(body_text(run(query)), error_page("ARDENO-ERP", error));
  }
}

// One module instance serves request after request: whatever a launch of any route, or a
// failed one, left in the fields must not show in the legacy answer that follows.
TEST_F(LegacyLaunch, NothingAnEarlierRequestLeftShowsInTheNext) {
  site_.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.ocx", {18, 0, 1, 1});
  site_.add_versioned("c/Sitios/Rh/nomina/bin/Nomina.xqpl", {20, 1, 0, 4});
  const std::pair<std::string, std::string> before[] = {
      {"/Opcion1", "Prog&CID1&/ardeno/bin/Xbap.ocx&Nombre&MP&crit&S=sol"},
      {"/Opcion3", "Prog&CID3&/ardeno/bin/Xbap.ocx&Nombre&MP&crit"},
      {"/Opcion2", "Nom&/nomina/bin/Nomina&Nombre&MP&crit&P=par"},
      {"/Opcion4", "Nom&/nomina/bin/Nomina&Nombre&MP&crit"},
      {"/Opcion", "Prog&CID&/ardeno/prog/otra.exe&Nombre+Largo&e&k%3Dv"},
      {"/Opcion", "Prog&CID&/ardeno/bin/Xbap.ocx&Nombre&e&k%3Dv"},
      {"/Opcion", "P&C&/ardeno/bin/Nada.ocx&N&1"},
      {"/Opcion1", "a&b"},
  };
  const std::string legacy[] = {
      "P&C&/ardeno/bin/Prog.ocx&N",   // the page, with the control's version
      "P&C&/ardeno/prog/otra.exe&N",  // the page, without a version
      "P&C&/ardeno/bin/Xbap.ocx&N",   // the redirect
      "a&b&c",                        // a failure before any item is taken
      "P&C&/ardeno/bin/Nada.ocx&N",   // a failure reading the version
  };
  for (const std::string& query : legacy) {
    web_application fresh(site_.environment(), 1);
    const http_answer expected =
        fresh.handle(make_request({.path_info = "/Opcion", .query = query}));
    for (const auto& [route, earlier] : before) {
      SCOPED_TRACE(query + " after " + route + "?" + earlier);
      // A new application for each of the 40 pairs (5 legacy queries, 8 earlier requests), so that
      // a difference can come only from the one request named in the trace.
      web_application app(site_.environment(), 1);
      app.handle(make_request({.path_info = route, .query = earlier}));
      const http_answer answer = app.handle(make_request({.path_info = "/Opcion", .query = query}));
      EXPECT_EQ(answer.status, expected.status);
      EXPECT_EQ(header(answer, "Location"), header(expected, "Location"));
      EXPECT_EQ(body_text(answer), body_text(expected));
    }
  }
}

// The site's folder is needed before any component can be looked for, so a launch that would give
// the page and one that would redirect end in the same error.
TEST_F(LegacyLaunch, MissingIniFailsWhateverTheComponent) {
  site_.remove("c/ardeno.ini");
  for (const std::string url : {"/ardeno/bin/Prog.ocx", "/ardeno/prog/app.exe"}) {
    const std::string page = body_text(run("P&C&" + url + "&N"));
    EXPECT_NE(page.find("Error Web Server: Error TAGnGenerDmw.GetPathWeb: Problemas leyendo ruta "
                        "WebSite: "),
              std::string::npos);
  }
}

}  // namespace
}  // namespace agn
