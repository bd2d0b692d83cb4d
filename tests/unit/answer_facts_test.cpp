// What an answer tells its host beyond the bytes: the route that ran, whether it is a failure
// page and the failure's message (for the error log), and the pool's use (for the metrics).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/application.h"
#include "site_fixture.h"

namespace agn {
namespace {

using testing::make_request;
using testing::site_fixture;

// All rows expect status 200, failure pages included, so the failure flag is what tells them
// apart. The route comes back in one fixed spelling ("/opcion3" gives "Opcion3"), and an unknown
// path such as "/Otra" gives the route "Error" without counting as a failure.
TEST(AnswerFacts, RouteAndFailureOfEveryKindOfAnswer) {
  site_fixture site;
  site.write_default_inis();
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Prog.ocx", {18, 0, 1, 1});
  web_application app(site.environment());
  struct row {
    std::string path_info, query;
    int status;
    std::string route;
    bool failure;
    std::string message_start;  // of the failure message
  };
  const row rows[] = {
      {"/Opcion1", "a&C&/ardeno/bin/Prog.ocx&Prog&EMP=01", 200, "Opcion1", false, ""},
      {"/opcion3", "a&C&/ardeno/bin/Prog.ocx&Prog&EMP=01", 200, "Opcion3", false, ""},
      {"/Opcion1", "a&b&c", 200, "Opcion1", true, "N\u00famero de par\u00e1metros no v\u00e1lidos"},
      {"/Opcion1", "a&C&/ardeno/bin/Falta.ocx&Prog&EMP=01", 200, "Opcion1", true,
       "Error TAGnGenerDmw.GetAppVersion: El archivo"},
      {"/Opcion2", "a&/x/Falta&Prog&EMP=01", 200, "Opcion2", true,
       "Error TAGnGenerDmw.GetAppVersion:"},
      {"/Opcion", "a&b&c", 200, "Opcion", true, "List index out of bounds (3)"},
      {"/CerrarSesion", "", 200, "CerrarSesion", false, ""},
      {"/Otra", "x=1", 200, "Error", false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path_info + "?" + r.query);
    const http_answer a = app.handle(make_request({.path_info = r.path_info, .query = r.query}));
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.route, r.route);
    EXPECT_EQ(a.failure, r.failure);
    // An empty message_start matches every message, so rows without a failure need the separate
    // check below that the message is empty.
    EXPECT_TRUE(a.failure_message.starts_with(r.message_start)) << a.failure_message;
    if (!r.failure) {
      EXPECT_TRUE(a.failure_message.empty());
    }
  }
}

TEST(AnswerFacts, EveryPoolRefusalIsAFailurePageAndCounted) {
  site_fixture site;
  site.write_default_inis();
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Prog.ocx", {18, 0, 1, 1});
  // One instance for four threads makes them compete for it, and a call that finds it taken is
  // refused.
  web_application app(site.environment(), 1);
  EXPECT_EQ(app.pool_usage().capacity, 1u);
  std::atomic<std::uint64_t> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const http_answer a = app.handle(make_request(
            {.path_info = "/Opcion1", .query = "a&C&/ardeno/bin/Prog.ocx&Prog&EMP=01"}));
        // Other answers got the instance. How many calls are refused depends on timing and may be
        // zero, so the test compares the two counts and expects no particular number.
        if (a.status != 500) continue;
        EXPECT_TRUE(a.failure);
        EXPECT_EQ(a.failure_message,
                  "Maximum number of concurrent connections exceeded.  Please try again later");
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Compared only after every thread is joined, when no call can still change the counters or hold
  // the instance.
  EXPECT_EQ(app.pool_usage().refusals, refused.load());
  EXPECT_EQ(app.pool_usage().in_use, 0u);
}

}  // namespace
}  // namespace agn
