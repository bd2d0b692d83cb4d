// Component URLs that would reach outside a suite's site root, on every launch route: refused
// with the component-path message before any file is looked at, whatever lies there.
#include <gtest/gtest.h>

#include <filesystem>

#include "site_fixture.h"

namespace agn {
namespace {

using namespace testing;

const std::string refusal =
    "Error Web Server: Error TAGnGenerDmw.RutaComponente: Ruta de componente no v\xC3\xA1lida: ";

struct launch_family {
  std::string route;
  std::string before_url;  // the query items ahead of the component URL
  std::string suffix;      // what makes the route look at a file: ".ocx" on the ERP side
};

const launch_family families[] = {
    {"/Opcion1", "P&C&", ".ocx"}, {"/Opcion3", "P&C&", ".ocx"}, {"/Opcion5", "P&C&", ".ocx"},
    {"/Opcion2", "P&", ""},       {"/Opcion4", "P&", ""},       {"/Opcion6", "P&", ""},
    {"/Opcion", "P&C&", ".ocx"},
};

// A component URL as written in the query; "{}" is where the family's suffix goes.
std::string query_for(const launch_family& family, std::string form) {
  if (const auto at = form.find("{}"); at != std::string::npos) form.replace(at, 2, family.suffix);
  return family.before_url + form + "&N&M";
}

// Files beside and above both site roots (C:\Sitios\Erp, C:\Sitios\Rh) that each form would
// reach if it were joined as it stands; all carry the version 6.6.6.6.
void plant_outside_files(site_fixture& site) {
  for (const std::string path : {"c/secret.ocx",
                                 "c/secret.xqal",
                                 "c/secret.xqpl",
                                 "c/secret.xqpe",
                                 "c/Sitios/secret.ocx",
                                 "c/Sitios/secret.xqal",
                                 "c/Sitios/secret.xqpl",
                                 "c/Sitios/Erp_old/Secret.ocx",
                                 "c/Sitios/Erp_old/Secret.xqal",
                                 "c/Sitios/Erp.ocx",
                                 "c/Sitios/Erp.xqal",
                                 "c/Sitios/Erp /x.ocx",
                                 "c/Sitios/Erp /x.xqal",
                                 "c/Sitios/Rh_old/Secret.xqpl",
                                 "c/Sitios/Rh_old/Secret.xqpe",
                                 "c/Sitios/Rh.xqpl",
                                 "c/Sitios/Rh.xqpe",
                                 "c/Sitios/Rh /x.xqpl",
                                 "c/Sitios/Rh /x.xqpe",
                                 "c/Sitios/Rh/Pelvor/Ggen/bin1/"
                                 "PelvorDiscovery.dll.xqpl"}) {
    site.add_versioned(path, {6, 6, 6, 6});
  }
}

class ComponentTraversal : public ::testing::Test {
 protected:
  ComponentTraversal()
      : planted_app_(planted_.environment(), 1), bare_app_(bare_.environment(), 1) {
    planted_.write_default_inis("activex");
    bare_.write_default_inis("activex");
    plant_outside_files(planted_);
  }
  site_fixture planted_;
  site_fixture bare_;
  web_application planted_app_;
  web_application bare_app_;
};

TEST_F(ComponentTraversal, EveryFormIsRefusedAlikeWhetherOrNotItsTargetExists) {
  const std::string forms[] = {
      // Above the root.
      "/../../secret{}", "..\\..\\secret{}", "/a/../../../secret{}", "/../secret{}",
      "%2E%2E/%2E%2E/secret{}", "/..%5C..%5Csecret{}", "/ . . /secret{}", "/.../secret{}",
      // Elsewhere altogether.
      "C:/secret{}", "C:secret{}", "//srv/share/x{}", "\\\\srv\\x{}", "/\\srv\\x{}", "/x{}:stream",
      "/a%09b{}", "/a%00{}", "/a%0D%0A{}",
      // Beside the root: the URL's first name glued onto the root's last.
      "_old/Secret{}", "_old\\Secret{}", "_old%5CSecret{}", "_old/./Secret{}", "_old//Secret{}",
      "{}", " /x{}", "%20/x{}"};
  for (const launch_family& family : families) {
    for (const std::string& form : forms) {
      const std::string query = query_for(family, form);
      SCOPED_TRACE(family.route + "?" + query);
      const http_answer planted =
          planted_app_.handle(make_request({.path_info = family.route, .query = query}));
      const http_answer bare =
          bare_app_.handle(make_request({.path_info = family.route, .query = query}));
      const std::string page = body_text(planted);
      EXPECT_EQ(planted.status, 200);
      EXPECT_NE(page.find(refusal), std::string::npos) << page;
      EXPECT_EQ(page.find("6.6.6.6"), std::string::npos) << page;
      // Nothing in the answer (a redirect on /Opcion, a version, a message) tells whether a
      // file lies where the URL points.
      EXPECT_EQ(planted.body, bare.body);
      EXPECT_EQ(planted.headers, bare.headers);
    }
  }
}

TEST(ComponentRoot, UrlsJoinedAcrossOneSeparatorStillReachTheirFiles) {
  struct join_case {
    std::string erp_root;  // the INI's Path, as written
    std::string hr_root;
    std::string erp_url;
    std::string hr_url;
  };
  const join_case cases[] = {
      {"C:\\Sitios\\Erp\\", "C:\\Sitios\\Rh\\", "controles/Nomina.ocx", "nomina/bin/Nomina"},
      {"C:/Sitios/Erp/", "C:/Sitios/Rh/", "controles/Nomina.ocx", "nomina/bin/Nomina"},
      {"C:\\Sitios\\Erp", "C:\\Sitios\\Rh", "/controles/Nomina.ocx", "/nomina/bin/Nomina"},
      {"C:\\Sitios\\Erp", "C:\\Sitios\\Rh", "\\controles\\Nomina.ocx", "\\nomina\\bin\\Nomina"},
  };
  for (const join_case& c : cases) {
    SCOPED_TRACE(c.erp_root + " + " + c.erp_url);
    site_fixture site;
    site.write_ardeno_ini("[WebSite]\r\nPath=" + c.erp_root + "\r\n");
    site.write_pelvor_ini("[WebSite]\r\nPath=" + c.hr_root + "\r\n[Viewer]\r\nType=activex\r\n");
    site.add_versioned("c/Sitios/Erp/controles/Nomina.ocx", {1, 2, 3, 4});
    site.add_versioned("c/Sitios/Rh/nomina/bin/Nomina.xqpl", {5, 6, 7, 8});
    site.add_versioned("c/Sitios/Rh/Pelvor/Ggen/bin1/PelvorDiscovery.dll.xqpl", {3, 1, 0, 0});
    web_application app(site.environment(), 1);
    auto get = [&](const std::string& route, const std::string& query) {
      return body_text(app.handle(make_request({.path_info = route, .query = query})));
    };
    for (const std::string route : {"/Opcion1", "/Opcion"}) {
      const std::string page = get(route, "P&C&" + c.erp_url + "&N&M");
      EXPECT_NE(page.find("codebase=\"" + c.erp_url + "#version=1.2.3.4\""), std::string::npos)
          << route << page;
    }
    const std::string page = get("/Opcion2", "P&" + c.hr_url + "&N&M");
    EXPECT_NE(page.find("versionXQAL = \"5.6.7.8\""), std::string::npos) << page;
  }
}

TEST(ComponentRoot, SymbolicLinksInsideTheRootAreStillFollowed) {
  site_fixture site;
  site.write_default_inis("activex");
  site.add_versioned("c/Comun/controles/Nomina.ocx", {4, 4, 4, 4});
  std::filesystem::create_directory_symlink(site.drive_c() + "/Comun", site.erp_root() + "/comun");
  web_application app(site.environment(), 1);
  const std::string page = body_text(app.handle(
      make_request({.path_info = "/Opcion1", .query = "P&C&/comun/controles/Nomina.ocx&N&M"})));
  EXPECT_NE(page.find("codebase=\"/comun/controles/Nomina.ocx#version=4.4.4.4\""),
            std::string::npos)
      << page;
}

}  // namespace
}  // namespace agn
