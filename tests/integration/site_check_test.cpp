// agngener check: a site with every kind of planted problem has each one found, a clean site
// has none, and the page the check names for each component is the page the module gives.
#include "check/site_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <filesystem>
#include <set>
#include <sstream>

#include "pe_writer.h"
#include "site_fixture.h"

namespace agn {
namespace {

namespace fs = std::filesystem;
using testing::site_fixture;

// The ERP queries in NamedPagesAreThePagesTheModuleGives carry this id, and page_of looks for it
// again as the classid in the answer. Both must use the same constant: with two values, a page
// showing the component's own control would no longer be told from the one with the viewer
// control.
const std::string clsid = "5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9";

// A clean site: an ERP control with and without companion, an old companion (no title bar),
// a cabinet, HR programs with .xqpl and .xqpe, the discovery file, and files of other kinds.
void lay_out_clean_site(site_fixture& site, std::string_view viewer = "activex") {
  // The viewer type only goes into the INI files; the component files are the same for either
  // value. Eleven files are added under the two site roots below, and the clean-site test expects
  // exactly that count in files_walked, so a file added here changes that number and, if it is a
  // component, the expected rows too.
  site.write_default_inis(viewer);
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Prog.ocx", {17, 5, 0, 2});
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Nomina.ocx", {18, 0, 1, 1});
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Nomina.xqal", {18, 2, 0, 3});
  // The extension is upper case here and the companion's is lower case: the two must still be
  // paired, and the reported URL must keep the spelling on disk, "/ardeno/bin/Viejo.OCX".
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Viejo.OCX", {14, 0, 0, 9});
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Viejo.xqal", {14, 0, 0, 12});
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Informes.cab", {16, 1, 0, 0});
  site.add_plain("c/Sitios/Erp/ardeno/img/arrow_left_dw.png", "png");
  site.add_versioned("c/Sitios/Rh/nomina/bin/Nomina.xqpl", {20, 1, 0, 4});
  site.add_versioned("c/Sitios/Rh/personal/bin/Personal.xqpe", {19, 0, 0, 7});
  site.add_versioned("c/Sitios/Rh/Pelvor/Ggen/bin1/PelvorDiscovery.dll.xqpl", {3, 1, 0, 0});
  site.add_plain("c/Sitios/Rh/index.html", "<html></html>");
}

// One run of the check in two forms, the report itself and the JSON written from it, so that a
// test can hold either against what it expects.
struct outcome {
  site_check_report report;
  boost::json::object json;
};

outcome run_check(const site_fixture& site) {
  outcome o;
  o.report = check_site(site.environment());
  std::ostringstream text;
  write_check_json(text, o.report);
  // Parsing throws on malformed text and as_object throws on anything but an object, so each test
  // that runs the check also proves that the JSON output is well formed.
  o.json = boost::json::parse(text.str()).as_object();
  return o;
}

TEST(SiteCheck, CleanSiteHasNoProblemAndListsEveryComponent) {
  site_fixture site;
  lay_out_clean_site(site);
  const outcome o = run_check(site);
  // The streamed message is evaluated only when the expectation fails, that is, when there is at
  // least one problem; front() is therefore not called on an empty list.
  EXPECT_TRUE(o.report.problems.empty()) << o.report.problems.front().message;
  EXPECT_EQ(check_exit_status(o.report), 0);
  EXPECT_EQ(o.json.at("problems").as_array().size(), 0u);
  EXPECT_EQ(o.report.erp_ini.matched, site.drive_c() + "/ardeno.ini");
  EXPECT_EQ(o.report.viewer_type, "activex");
  EXPECT_EQ(o.report.discovery_version, "3.1.0.0");

  struct row {
    std::string url, version, companion_version;
    bool dated;
  };
  // Rows are compared by index, so the order is part of what is expected: ERP components first,
  // then HR. A cabinet gives its one version in both columns. An HR program is named without its
  // extension, has no version of its own and gives its file's version as the companion's; only the
  // .xqpl one has a date stamp.
  const row rows[] = {
      {"/ardeno/bin/Informes.cab", "16.1.0.0", "16.1.0.0", false},
      {"/ardeno/bin/Nomina.ocx", "18.0.1.1", "18.2.0.3", false},
      {"/ardeno/bin/Prog.ocx", "17.5.0.2", "", false},
      {"/ardeno/bin/Viejo.OCX", "14.0.0.9", "14.0.0.12", false},
      {"/nomina/bin/Nomina", "", "20.1.0.4", true},
      {"/personal/bin/Personal", "", "19.0.0.7", false},
  };
  // This must stop the test on a mismatch, because the loop below indexes the components by the
  // number of rows.
  ASSERT_EQ(o.report.components.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const component_check& c = o.report.components[i];
    SCOPED_TRACE(rows[i].url);
    EXPECT_EQ(c.url, rows[i].url);
    EXPECT_EQ(c.version, rows[i].version);
    EXPECT_EQ(c.companion_version, rows[i].companion_version);
    // Only the presence of a date stamp is compared, not its text.
    EXPECT_EQ(!c.date_stamp.empty(), rows[i].dated);
  }
  EXPECT_EQ(o.report.files_walked, 11u);  // every file; the discovery file is not listed
}

// What the module answers for each route the check names, told apart by what only that page
// holds; the check must name the same page.
std::string page_of(const std::string& suite, const std::string& body) {
  // The order of the tests below matters. The error page and the XBAP page are looked for first,
  // for both suites; what is left for HR is "ActiveX", and only ERP goes on to tell the controls
  // apart by class id. The title bar is recognised by dvHerramientas and adds to the name only
  // where the page can come with or without one.
  const bool bar = body.find("dvHerramientas") != std::string::npos;
  if (body.find("Error Web Server") != std::string::npos) return "error page";
  if (body.find("SolvaneViewer.xbap") != std::string::npos) {
    return bar ? "XBAP, title bar" : "XBAP, no title bar";
  }
  if (suite == "HR") return "ActiveX";
  if (body.find("classid=\"clsid:" + clsid + "\"") != std::string::npos) {
    return "ActiveX, own control";
  }
  if (body.find("3C8E1F07-A926-4B31-8D45-E07B9A62D1C8") != std::string::npos) {
    return bar ? "ActiveX, viewer control, title bar" : "ActiveX, viewer control, no title bar";
  }
  return "unknown page";
}

TEST(SiteCheck, NamedPagesAreThePagesTheModuleGives) {
  for (const std::string_view viewer : {"activex", "wpf"}) {
    site_fixture site;
    lay_out_clean_site(site, viewer);
    const outcome o = run_check(site);
    web_application app(site.environment());
    std::size_t compared = 0;
    for (const component_check& c : o.report.components) {
      for (const route_page& p : c.pages) {
        // A route described with "ending in" is tried with a name that ends in a dot, "Nomina."
        // instead of "Nomina", which is how the request reaches that variant of the page.
        const bool mark = p.route.find("ending in") != std::string::npos;
        const std::string name = mark ? "Nomina." : "Nomina";
        // One entry of the report may name several routes in its text, so each known route found
        // in it is requested on its own and must give the same page.
        std::vector<std::string> routes;
        for (const char* r :
             {"/Opcion1", "/Opcion2", "/Opcion3", "/Opcion4", "/Opcion5", "/Opcion6"}) {
          if (p.route.find(r) != std::string::npos) routes.emplace_back(r);
        }
        // Without this, an entry naming no known route would run the loop below zero times and
        // pass unchecked.
        ASSERT_FALSE(routes.empty()) << p.route;
        for (const std::string& route : routes) {
          SCOPED_TRACE(std::string(viewer) + " " + c.url + " " + route + " " + name);
          // An ERP query has the class id ahead of the component URL and an HR query does not. For
          // Personal it is "N&/personal/bin/Personal&Nomina&EMP=01".
          const std::string query = c.suite == "ERP"
                                        ? "N&" + clsid + "&" + c.url + "&" + name + "&EMP=01"
                                        : "N&" + c.url + "&" + name + "&EMP=01";
          const std::string body = testing::body_text(
              app.handle(testing::make_request({.path_info = route, .query = query})));
          EXPECT_EQ(page_of(c.suite, body), p.page);
          ++compared;
        }
      }
    }
    // For each viewer type, 4 ERP components with 4 requests each and 2 HR components with 3 each
    // make 22. A route that drops out of the report shows up here, where the loops alone would
    // simply compare less.
    EXPECT_EQ(compared, 4u * 4 + 2u * 3);
  }
}

TEST(SiteCheck, EveryPlantedProblemIsFound) {
  site_fixture site;
  lay_out_clean_site(site);
  site.write_pelvor_ini("[WebSite]\r\nPath=C:\\Sitios\\Rh\r\n");  // no viewer type
  site.remove("c/Sitios/Rh/Pelvor/Ggen/bin1/PelvorDiscovery.dll.xqpl");
  const std::string erp = site.erp_root() + "/ardeno/bin/";
  site.add_plain("c/Sitios/Erp/ardeno/bin/Texto.ocx", "no PE file at all");
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Huerfano.xqal", {18, 0, 0, 1});
  // The two names differ only in letter case, so both files exist only on a case-sensitive file
  // system. One clash is expected as two problems, one for each spelling.
  site.add_versioned("c/Sitios/Erp/ardeno/bin/prog.OCX", {17, 0, 0, 0});  // beside Prog.ocx
  // NoHay.ocx is never created, which leaves the link dangling.
  fs::create_symlink(erp + "NoHay.ocx", erp + "Roto.ocx");
  const std::string outside = site.root() + "/fuera.ocx";
  // The target is a valid PE file with a version, so the only thing to report about the link is
  // where it leads.
  testing::write_file(outside, testing::make_versioned_pe({1, 0, 0, 0}, {1, 0, 0, 0}));
  fs::create_symlink(outside, erp + "Fuera.ocx");
  fs::create_directories(site.root() + "/fuera");
  fs::create_directory_symlink(site.root() + "/fuera", site.hr_root() + "/enlace");
  site.add_versioned("c/Sitios/Rh/nomina/bin/Cerrado.xqpe", {1, 0, 0, 0});
  const bool can_lock = geteuid() != 0;  // root reads a file of mode 000 all the same
  if (can_lock) chmod((site.hr_root() + "/nomina/bin/Cerrado.xqpe").c_str(), 0);

  const outcome o = run_check(site);
  EXPECT_EQ(check_exit_status(o.report), 1);
  struct expected {
    std::string kind;
    std::string path;
    std::string in_message;
  };
  std::vector<expected> rows = {
      {"setting_missing", site.drive_c() + "/pelvor.ini",
       "has no key Type in section [Viewer], which names the HR viewer type"},
      {"discovery_missing", site.hr_root() + "/Pelvor/Ggen/bin1/PelvorDiscovery.dll.xqpl",
       "PelvorDiscovery.dll.xqpl"},
      {"no_version", erp + "Texto.ocx",
       "Error TAGnGenerDmw.GetAppVersion: No se pudo leer la versi\u00f3n del archivo: "
       "C:\\Sitios\\Erp\\ardeno/bin/Texto.ocx"},
      {"companion_without_component", erp + "Huerfano.xqal", "Huerfano.ocx"},
      {"case_conflict", erp + "Prog.ocx", "any other spelling takes \"Prog.ocx\""},
      {"case_conflict", erp + "prog.OCX", "\"Prog.ocx\", \"prog.OCX\""},
      {"unreadable", erp + "Roto.ocx", "symbolic link to nothing"},
      {"symlink_outside_root", erp + "Fuera.ocx", "leaves the site root"},
      {"symlink_outside_root", site.hr_root() + "/enlace", "leaves the site root"},
  };
  // An empty in_message is found in any message, so only kind and path count for this row. It is
  // added only when the mode was really changed; otherwise no such problem is expected.
  if (can_lock) rows.push_back({"unreadable", site.hr_root() + "/nomina/bin/Cerrado.xqpe", ""});

  const auto& problems = o.json.at("problems").as_array();
  std::set<std::size_t> matched;
  for (const expected& want : rows) {
    SCOPED_TRACE(want.kind + " " + want.path);
    bool found = false;
    for (std::size_t i = 0; i < problems.size(); ++i) {
      const auto& p = problems[i].as_object();
      if (p.at("kind").as_string() != want.kind || p.at("path").as_string() != want.path) continue;
      EXPECT_NE(std::string(p.at("message").as_string()).find(want.in_message), std::string::npos)
          << p.at("message").as_string();
      // insert gives false for an index already taken, so one problem cannot satisfy two rows.
      found = matched.insert(i).second;
    }
    EXPECT_TRUE(found);
  }
  // The loop above proves that each expected problem is there; equal sizes prove that there is
  // none besides.
  EXPECT_EQ(matched.size(), problems.size()) << boost::json::serialize(problems);

  // The pages that these problems lead to.
  for (const component_check& c : o.report.components) {
    if (c.url == "/ardeno/bin/Texto.ocx") {
      EXPECT_EQ(c.pages.back().page, "error page: no version");
    }
    // Discovery file and viewer type are both missing at this point. The .xqpl program's first
    // page stops at the discovery file, while the .xqpe program below gets as far as the missing
    // viewer type.
    if (c.url == "/nomina/bin/Nomina") {
      EXPECT_EQ(c.pages.front().page, "error page: discovery file");
    }
    if (c.url == "/personal/bin/Personal") {
      EXPECT_EQ(c.pages.front().page, "error page: no viewer type");
      EXPECT_EQ(c.pages.back().page, "XBAP, title bar");  // /Opcion4 reads no viewer type
    }
  }
}

TEST(SiteCheck, IniFilesAndSiteRoots) {
  struct row {
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; all they need
    // comes through the fixture.
    void (*plant)(site_fixture&);
    int status;
    std::string kind;
    std::string in_message;  // of the first problem
  };
  // An empty kind marks a row that must stay free of problems.
  const row rows[] = {
      {"ERP INI file missing", [](site_fixture& s) { s.remove("c/ardeno.ini"); }, 1, "ini_missing",
       "/c/ardeno.ini in any letter case): create it there, or map drive C:"},
      {"INI file found in another case",
       [](site_fixture& s) {
         // Renaming keeps the contents, so the site stays clean if the lookup ignores letter case.
         fs::rename(s.drive_c() + "/ardeno.ini", s.drive_c() + "/ARDENO.INI");
       },
       0, "", ""},
      {"INI file that is a folder",
       [](site_fixture& s) {
         // The file has to go first, since a folder cannot be created at a path that a file holds.
         s.remove("c/pelvor.ini");
         fs::create_directory(s.drive_c() + "/pelvor.ini");
       },
       1, "ini_unreadable", "cannot be read: it is not a file"},
      {"site root on an unmapped drive",
       [](site_fixture& s) { s.write_ardeno_ini("[WebSite]\r\nPath=Q:\\Erp\r\n"); }, 1,
       "site_root_missing", "drive Q: is not mapped: map it with --drive Q=DIR"},
      {"site root missing on a mapped drive",
       [](site_fixture& s) { s.write_ardeno_ini("[WebSite]\r\nPath=C:\\Sitios\\Otro\r\n"); }, 1,
       "site_root_missing", "/c/Sitios/Otro in any letter case)"},
      {"site root that is a file",
       [](site_fixture& s) {
         s.add_plain("c/raiz", "x");
         s.write_ardeno_ini("[WebSite]\r\nPath=C:\\raiz\r\n");
       },
       1, "site_root_not_folder", "is not a folder"},
      {"empty Path", [](site_fixture& s) { s.write_ardeno_ini("[WebSite]\r\nPath=\r\n"); }, 1,
       "setting_missing", "/ardeno.ini) has an empty Path in section [WebSite]"},
      {"mistyped Path", [](site_fixture& s) { s.write_ardeno_ini("[WebSite]\r\nPaht=C:\\x\r\n"); },
       1, "setting_missing",
       "has no key Path in section [WebSite], which names the ERP site root: write Path="},
      {"Type under another section",
       [](site_fixture& s) {
         s.write_pelvor_ini("[WebSite]\r\nPath=C:\\Sitios\\Rh\r\nType=wpf\r\n");
       },
       1, "setting_missing", "has no key Type in section [Viewer]"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a fresh site, so that faults do not add up. The plant comes after the layout
    // because it removes or replaces what the layout wrote.
    site_fixture site;
    lay_out_clean_site(site);
    r.plant(site);
    const outcome o = run_check(site);
    EXPECT_EQ(check_exit_status(o.report), r.status);
    EXPECT_EQ(o.json.at("status").as_int64(), r.status);
    if (r.kind.empty()) {
      EXPECT_TRUE(o.report.problems.empty());
      // This names the file from the renaming row, the only one with an empty kind; another
      // problem-free row would need its own expected path.
      EXPECT_EQ(o.report.erp_ini.matched, site.drive_c() + "/ARDENO.INI");
    } else {
      ASSERT_FALSE(o.report.problems.empty());
      EXPECT_EQ(o.report.problems.front().kind, r.kind);
      EXPECT_NE(o.report.problems.front().message.find(r.in_message), std::string::npos)
          << o.report.problems.front().message;
    }
  }
}

}  // namespace
}  // namespace agn
