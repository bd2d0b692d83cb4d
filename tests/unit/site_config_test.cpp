// The three INI operations of the web module on real files of a drive C: in a temp folder.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "framework/errors.h"
#include "module_access.h"
#include "site_fixture.h"

namespace agn {
namespace {

using access = TAGnGenerDmw_test_access;

// The message has two layers: an outer "Problemas leyendo" text around an inner "no encontrado"
// one, both naming the operation. The table expects this same text when ardeno.ini is absent, when
// its Path is empty and when it has no [WebSite] section, so it doesn't tell these cases apart.
const std::string erp_missing =
    "Error TAGnGenerDmw.GetPathWeb: Problemas leyendo ruta WebSite: "
    "Error TAGnGenerDmw.GetPathWeb: Archivo C:\\ardeno.ini no encontrado. "
    "Verifique configuracion con AGnConfi.exe";
// Differs from erp_missing in the INI file alone: GetPathWebPelvor is expected to report under the
// name GetPathWeb.
const std::string hr_missing =
    "Error TAGnGenerDmw.GetPathWeb: Problemas leyendo ruta WebSite: "
    "Error TAGnGenerDmw.GetPathWeb: Archivo C:\\pelvor.ini no encontrado. "
    "Verifique configuracion con AGnConfi.exe";
const std::string viewer_missing =
    "Error TAGnGenerDmw.GetVisorWebPelvor: Problemas leyendo visor WebSite: "
    "Error TAGnGenerDmw.GetVisorWebPelvor: Archivo C:\\pelvor.ini no encontrado. "
    "Verifique configuracion con AGnConfi.exe";

// What an operation gives: its value, or the message of the agn::error it throws.
struct outcome {
  // Kept apart from the text so that a value which happens to read like a message can't pass for a
  // failure, or the reverse.
  bool ok;
  std::string text;
};
outcome value(std::string v) {
  return {true, std::move(v)};
}
outcome failure(std::string m) {
  return {false, std::move(m)};
}

// Turns a throw into data, so one table can hold both results. Only agn::error is caught; an
// exception of another type leaves run and fails the test.
outcome run(const std::function<std::string()>& op) {
  try {
    return value(op());
  } catch (const error& e) {
    return failure(e.what());
  }
}

void expect_outcome(const outcome& got, const outcome& want, const char* op) {
  SCOPED_TRACE(op);
  EXPECT_EQ(got.ok, want.ok);
  EXPECT_EQ(got.text, want.text);
}

struct site_case {
  const char* what;
  std::optional<std::string> ardeno_ini, pelvor_ini;  // nothing: no such file
  outcome path_web, path_web_pelvor, visor_web_pelvor;
};

TEST(site_config_test, ini_operations_give_values_or_their_messages) {
  // 3 characters of drive and 2997 letters make 3000. The last row expects the first 2047 of them
  // back, so the root arrives as "D:\" and 2044 letters, with no error.
  const std::string long_root = "D:\\" + std::string(2997, 'r');
  const site_case cases[] = {
      {"roots and viewer", "[WebSite]\r\nPath=D:\\Sitios\\Erp\r\n",
       "[WebSite]\r\nPath=D:\\Sitios\\Rh\r\n[Viewer]\r\nType=wpf\r\n", value("D:\\Sitios\\Erp"),
       value("D:\\Sitios\\Rh"), value("wpf")},
      {"names in any case", "[website]\npath=D:\\Sitios\\Erp",
       "[WEBSITE]\nPATH=/srv/rh\n[viewer]\ntype=xbap", value("D:\\Sitios\\Erp"), value("/srv/rh"),
       value("xbap")},
      {"no INI files", std::nullopt, std::nullopt, failure(erp_missing), failure(hr_missing),
       failure(viewer_missing)},
      {"empty values", "[WebSite]\nPath=\n", "[WebSite]\nPath=  \n[Viewer]\nType=\"\"\n",
       failure(erp_missing), failure(hr_missing), failure(viewer_missing)},
      {"root without viewer", "[WebSite]\nPath=C:\\Erp", "[WebSite]\nPath=C:\\Rh", value("C:\\Erp"),
       value("C:\\Rh"), failure(viewer_missing)},
      {"viewer without root", "[Other]\nPath=C:\\Erp", "[Viewer]\nType=wpf", failure(erp_missing),
       failure(hr_missing), value("wpf")},
      {"a long root arrives cut", "[WebSite]\nPath=" + long_root, std::nullopt,
       value(long_root.substr(0, 2047)), failure(hr_missing), failure(viewer_missing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each row, so a file written for one row can't answer for the next. It is
    // declared before the environment and the module and therefore outlives both.
    testing::site_fixture site;
    if (c.ardeno_ini) site.write_ardeno_ini(*c.ardeno_ini);
    if (c.pelvor_ini) site.write_pelvor_ini(*c.pelvor_ini);
    const host_environment env = site.environment();
    TAGnGenerDmw module(env);
    expect_outcome(run([&] { return access::GetPathWeb(module); }), c.path_web, "GetPathWeb");
    expect_outcome(run([&] { return access::GetPathWebPelvor(module); }), c.path_web_pelvor,
                   "GetPathWebPelvor");
    expect_outcome(run([&] { return access::GetVisorWebPelvor(module); }), c.visor_web_pelvor,
                   "GetVisorWebPelvor");
  }
}

TEST(site_config_test, every_call_reads_the_file_again) {
  testing::site_fixture site;
  const host_environment env = site.environment();
  // Built before any INI file exists, so both roots below can only come from reads made during the
  // calls. A module that kept its first answer would give C:\Uno twice.
  TAGnGenerDmw module(env);
  site.write_ardeno_ini("[WebSite]\nPath=C:\\Uno");
  EXPECT_EQ(access::GetPathWeb(module), "C:\\Uno");
  site.write_ardeno_ini("[WebSite]\nPath=C:\\Dos");
  EXPECT_EQ(access::GetPathWeb(module), "C:\\Dos");
}

}  // namespace
}  // namespace agn
