// A request's looks at files: each path is looked at once per request and answers every later
// question of that request from the same look; the next request looks again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "cache/file_caches.h"
#include "cache/file_looks.h"
#include "module_access.h"
#include "site_fixture.h"

namespace agn {
namespace {

using namespace testing;

const std::string component = "c/Sitios/Erp/ardeno/bin/Prog.ocx";
const std::string component_path = "C:\\Sitios\\Erp\\ardeno\\bin\\prog.ocx";  // another case

TEST(FileLooks, ARequestSeesOneStatePerFileAndTheNextRequestSeesTheChange) {
  site_fixture site;
  site.add_versioned(component, {18, 0, 1, 1});
  const host_environment env = site.environment();
  file_looks looks;

  const file_look first = looks.at(env.files, component_path);
  ASSERT_TRUE(first.identity);
  EXPECT_EQ(looks.at(env.files, "C:\\nada.ocx").identity, std::nullopt);
  site.add_plain(component, "now a file of another size");
  site.add_plain("c/nada.ocx", "created during the request");
  EXPECT_EQ(looks.at(env.files, component_path).identity, first.identity);
  EXPECT_EQ(looks.at(env.files, component_path).seen_at_ns, first.seen_at_ns);
  EXPECT_EQ(looks.at(env.files, "C:\\nada.ocx").identity, std::nullopt);
  EXPECT_EQ(looks.looks_made(), 2u);

  looks.clear();  // the next request
  const file_look second = looks.at(env.files, component_path);
  ASSERT_TRUE(second.identity);
  EXPECT_NE(second.identity, first.identity);
  EXPECT_EQ(second.identity, env.files.identity(component_path));
  EXPECT_TRUE(looks.at(env.files, "C:\\nada.ocx").identity);
  EXPECT_EQ(looks.looks_made(), 4u);
}

TEST(FileLooks, MorePathsThanItKeepsAreStillAnsweredFromTheFiles) {
  site_fixture site;
  const host_environment env = site.environment();
  file_looks looks;
  const std::size_t paths = file_looks::max_paths + 8;
  for (std::size_t i = 0; i < paths; ++i)
    site.add_plain("c/f" + std::to_string(i), std::string(i, 'x'));
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < paths; ++i) {
      const auto look = looks.at(env.files, "C:\\f" + std::to_string(i));
      ASSERT_TRUE(look.identity) << i;
      EXPECT_EQ(look.identity->size, i);
    }
  }
  // The kept ones are answered from memory on the second round, the rest looked at again.
  EXPECT_EQ(looks.looks_made(), paths + (paths - file_looks::max_paths));
}

// file_exists and last_write_time through a request's looks answer as the file system does.
TEST(FileLooks, AnswersAsTheFileSystemDoes) {
  site_fixture site;
  site.add_plain("c/plain.txt", "x");
  site.set_mtime("c/plain.txt", 1'766'000'000);
  site.add_plain("c/early.txt", "x");
  site.add_plain("c/Sub/inner.txt", "x");
  // 1.5 s before 1970: whole seconds round down to -2.
  const timespec early[2] = {{0, UTIME_OMIT}, {-2, 500'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (site.root() + "/c/early.txt").c_str(), early, 0), 0);
  const host_environment plain = site.environment();
  file_looks looks;
  host_environment looking = plain;
  looking.looks = &looks;
  for (const char* path : {"C:\\plain.txt", "c:/PLAIN.TXT", "C:\\early.txt", "C:\\Sub",
                           "C:\\Sub\\inner.txt", "C:\\missing.txt", "C:\\Sub\\..\\plain.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(file_exists(looking, path), plain.files.file_exists(path));
    EXPECT_EQ(last_write_time(looking, path), plain.files.last_write_time(path));
    EXPECT_EQ(file_exists(plain, path), plain.files.file_exists(path));
  }
  EXPECT_EQ(last_write_time(looking, "C:\\early.txt"), std::time_t{-2});
  EXPECT_EQ(last_write_time(looking, "C:\\plain.txt"), std::time_t{1'766'000'000});
}

// Through the module: every use of a file within one request comes from one look (an HR
// launch asks about its INI file three times and about its companion three times), and each
// request looks again, so a change between two requests shows on the second.
struct route_case {
  const char* what;
  const char* path_info;
  const char* query;
  const char* companion;  // relative to the site folder
  std::size_t files;      // distinct files the launch uses
};

TEST(FileLooks, ALaunchLooksAtEachOfItsFilesOncePerRequest) {
  const route_case cases[] = {
      {"ERP XBAP with its companion: the INI file and the companion", "/Opcion3",
       "P&C&/ardeno/bin/Xbap.OCX&N&M", "c/Sitios/Erp/ardeno/bin/Xbap.xqal", 2},
      {"HR ActiveX: the INI file, the companion and the discovery file", "/Opcion2",
       "N%F3mina&/nomina/bin/Nomina&N%F3mina+Mensual&MP&P=abc",
       "c/Sitios/Rh/nomina/bin/Nomina.xqpl", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site_fixture site;
    site.write_default_inis("activex");
    site.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.OCX", {18, 0, 1, 1});
    site.add_versioned(c.companion, {20, 1, 0, 4});
    site.add_versioned("c/Sitios/Rh/Pelvor/Ggen/bin1/PelvorDiscovery.dll.xqpl", {3, 1, 0, 0});
    host_environment env = site.environment();
    env.caches = std::make_shared<file_caches>();
    TAGnGenerDmw module(env);
    const auto page = [&] {
      const request_data data = make_request({.path_info = c.path_info, .query = c.query});
      web_request request(data, *env.ansi);
      web_response response;
      module.dispatch(request, response);
      return response.content();
    };

    EXPECT_NE(page().find("20.1.0.4"), std::string::npos);
    EXPECT_EQ(TAGnGenerDmw_test_access::looks_made(module), c.files);
    site.add_versioned(c.companion, {20, 1, 0, 5});
    EXPECT_NE(page().find("20.1.0.5"), std::string::npos);
    EXPECT_EQ(TAGnGenerDmw_test_access::looks_made(module), 2 * c.files);
    // Outside a request the module asks the files themselves.
    site.add_versioned(c.companion, {20, 1, 0, 6});
    const std::string companion = "C:\\" + std::string(c.companion).substr(2);
    EXPECT_EQ(TAGnGenerDmw_test_access::GetAppVersion(module, companion), "20.1.0.6");
    EXPECT_EQ(TAGnGenerDmw_test_access::looks_made(module), 2 * c.files);
  }
}

}  // namespace
}  // namespace agn
