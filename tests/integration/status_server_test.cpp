// The status listener beside the HTTP server: /metrics counts exactly the requests sent, by
// route and status, in a text that promtool accepts; /healthz follows the INI files and site
// roots; failed launches reach the error log with their route.
#include "ops/status_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hosts/http/http_server.h"
#include "ops/metrics.h"
#include "ops/site_watch.h"
#include "raw_http_client.h"
#include "site_fixture.h"

namespace agn {
namespace {

using testing::raw_connection;
using testing::simple_request;

// Sends one GET on a connection of its own. A missing answer marks the test as failed but still
// returns an empty response, so callers can read its fields without a check.
testing::raw_response get(std::uint16_t port, const std::string& target) {
  raw_connection c(port);
  EXPECT_TRUE(c.send(simple_request("GET", target, port)));
  auto answer = c.read_response();
  EXPECT_TRUE(answer.has_value()) << target;
  return answer.value_or(testing::raw_response{});
}

// The value of one sample line ("name{labels} value"), or -1 when there is none.
double sample_value(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The added space makes the series name match whole. Without it "agngener_pool_instances"
    // would also match the line of "agngener_pool_instances_in_use".
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

struct served_site {
  testing::site_fixture site;
  std::unique_ptr<web_application> app;
  request_metrics metrics;
  std::ostringstream error_lines;
  error_log errors{error_lines, false};
  std::unique_ptr<http_server> server;
  std::unique_ptr<site_watch> watch;
  std::unique_ptr<status_server> status;

  served_site() {
    site.write_default_inis("activex");
    site.add_versioned("c/Sitios/Erp/ardeno/bin/Prog.ocx", {18, 0, 1, 1});
    app = std::make_unique<web_application>(site.environment());
    http_server_settings settings;
    settings.port = 0;
    settings.threads = 2;
    settings.on_request = [this](const request_record& r) {
      record_answer(metrics, &errors, r.answer, r.status, r.duration);
    };
    server = std::make_unique<http_server>(*app, settings);
    server->start();
    const host_environment env = site.environment();
    watch = std::make_unique<site_watch>(env);
    watch->start();
    status = std::make_unique<status_server>(
        "127.0.0.1:0", status_sources{[this] {
                                        metrics_gauges g;
                                        g.pool = app->pool_usage();
                                        g.open_connections = server->open_connections();
                                        g.caches = app->cache_counters();
                                        g.error_log_suppressed = errors.suppressed();
                                        g.site = watch->now();
                                        return metrics.exposition(g);
                                      },
                                      [env] { return site_health(env); }, nullptr});
    status->start();
  }
  ~served_site() {
    status->stop();
    server->stop();
  }
};

TEST(StatusServer, MetricsCountTheRequestsSentAndPassPromtool) {
  served_site s;
  const std::uint16_t port = s.server->port();
  const std::string mount = "/ardenocgi/AGnGener.dll";
  struct row {
    std::string target;
    int times;
  };
  const row sent[] = {
      {mount + "/Opcion1?N&C&/ardeno/bin/Prog.ocx&Prog&EMP=01", 3},
      {mount + "/Opcion1?a&b&c", 2},  // the error page: a failure
      {mount + "/opcion3?N&C&/ardeno/bin/Prog.ocx&Prog&EMP=01", 1},
      {mount + "/CerrarSesion", 1},
      {mount + "/Otra", 1},
      {"/fuera/del/montaje", 2},
  };
  for (const row& r : sent) {
    for (int i = 0; i < r.times; ++i) get(port, r.target);
  }
  struct expected {
    std::string series;
    double value;
  };
  const expected counts[] = {
      {"agngener_requests_total{route=\"Opcion1\",status=\"200\"}", 5},
      {"agngener_requests_total{route=\"Opcion3\",status=\"200\"}", 1},
      {"agngener_requests_total{route=\"CerrarSesion\",status=\"200\"}", 1},
      {"agngener_requests_total{route=\"Error\",status=\"200\"}", 1},
      {"agngener_requests_total{route=\"host\",status=\"404\"}", 2},
      {"agngener_request_duration_seconds_count{route=\"Opcion1\"}", 5},
      {"agngener_request_duration_seconds_bucket{route=\"Opcion1\",le=\"+Inf\"}", 5},
      {"agngener_pool_instances", 32},
      {"agngener_pool_instances_in_use", 0},
      {"agngener_pool_refusals_total", 0},
      {"agngener_build_info{version=\"" AGN_PROJECT_VERSION "\"}", 1},
      {"agngener_site_healthy", 1},
  };
  // Each request is counted once its answer is written, which may trail the client's read.
  std::string text;
  for (int attempt = 0; attempt < 200; ++attempt) {
    text = get(s.status->port(), "/metrics").body;
    if (sample_value(text, counts[0].series) == 5 && sample_value(text, counts[4].series) == 2 &&
        text.find("agngener_site_version{ini_digest=\"") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const expected& e : counts) EXPECT_EQ(sample_value(text, e.series), e.value) << e.series;
  EXPECT_EQ(text.find("status=\"500\""), std::string::npos);

  const std::string log = s.error_lines.str();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_TRUE(log.starts_with("Opcion1: N\u00famero de par\u00e1metros no v\u00e1lidos")) << log;

  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  const std::string file = ::testing::TempDir() + "agn-metrics-" + std::to_string(getpid());
  std::ofstream(file) << text;
  const std::string command = "promtool check metrics < " + file + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string verdict;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) verdict += buffer;
  EXPECT_EQ(pclose(pipe), 0) << verdict << text;
  std::remove(file.c_str());
}

// Threads count in shares of their own: what many threads record at once adds up, in the
// counters, the histogram and its sum.
TEST(StatusServer, RequestsCountedOnManyThreadsAddUp) {
  request_metrics metrics;
  std::vector<std::thread> threads;
  // 24 threads with 1000 rounds each give 24,000 records per route.
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&metrics] {
      for (int i = 0; i < 1000; ++i) {
        metrics.record("Opcion3", 200, std::chrono::microseconds(200));
        // An empty route is counted under host. At 2 ms each, 24,000 records add up to the 48
        // seconds expected of the sum below.
        metrics.record("", 404, std::chrono::milliseconds(2));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(metrics.requests("Opcion3", 200), 24'000u);
  EXPECT_EQ(metrics.requests("host", 404), 24'000u);
  const std::string text = metrics.exposition({});
  EXPECT_EQ(sample_value(text, "agngener_requests_total{route=\"Opcion3\",status=\"200\"}"),
            24'000);
  // 200 microseconds is 0.0002 s, above the 0.0001 bound and below 0.00025, so the first bucket
  // stays at zero and the next one holds every record.
  EXPECT_EQ(sample_value(
                text, "agngener_request_duration_seconds_bucket{route=\"Opcion3\",le=\"0.0001\"}"),
            0);
  EXPECT_EQ(sample_value(
                text, "agngener_request_duration_seconds_bucket{route=\"Opcion3\",le=\"0.00025\"}"),
            24'000);
  EXPECT_EQ(sample_value(text, "agngener_request_duration_seconds_count{route=\"host\"}"), 24'000);
  // The sum is a floating-point number of seconds, so it is compared with a small tolerance and
  // not for equality.
  EXPECT_NEAR(sample_value(text, "agngener_request_duration_seconds_sum{route=\"host\"}"), 48.0,
              1e-6);
}

TEST(StatusServer, HealthFollowsTheIniFilesAndSiteRoots) {
  served_site s;
  const std::uint16_t port = s.status->port();
  const auto healthy = get(port, "/healthz");
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, "ok\n");

  // The listener keeps running while the files change, so each request must look at the site again
  // and not repeat an earlier verdict.
  s.site.remove("c/pelvor.ini");
  const auto no_ini = get(port, "/healthz");
  EXPECT_EQ(no_ini.status, 503);
  EXPECT_NE(no_ini.body.find("C:\\pelvor.ini no encontrado"), std::string::npos) << no_ini.body;

  // The INI files are put back first, so that the missing ERP root is the only cause of the next
  // 503.
  s.site.write_default_inis();
  std::filesystem::remove_all(s.site.erp_root());
  const auto no_root = get(port, "/healthz");
  EXPECT_EQ(no_root.status, 503);
  EXPECT_NE(no_root.body.find("ERP site root C:\\Sitios\\Erp"), std::string::npos) << no_root.body;

  // The status port answers neither the root path nor the module's routes; the latter belong to
  // the HTTP server's port.
  EXPECT_EQ(get(port, "/").status, 404);
  EXPECT_EQ(get(port, "/ardenocgi/AGnGener.dll/CerrarSesion").status, 404);
}

// --site-gone-503 as serve and fcgi set it: a launch that fails looks at its suite's files
// itself, so the first launch after the site has gone is answered 503 though the watch's next
// look is an hour away; a launch that fails with its site there keeps the error page, and the
// other suite's launches are served.
TEST(SiteGoneAtLaunch, TheFirstLaunchAfterTheSiteWentIs503) {
  const std::string erp_launch = "N&C&/ardeno/bin/Prog.ocx&Prog&EMP=01";
  const struct {
    const char* name;
    std::vector<std::string> removed;  // under the site folder
    std::string path;
    std::string query;
    int status;
    bool healthy_after;
  } rows[] = {
      {"the ERP root", {"c/Sitios/Erp"}, "/Opcion1", erp_launch, 503, false},
      {"the ERP root, the legacy route", {"c/Sitios/Erp"}, "/Opcion", erp_launch, 503, false},
      {"the share: INI files and roots",
       {"c/ardeno.ini", "c/Sitios"},
       "/opcion3",
       erp_launch,
       503,
       false},
      {"the HR root", {"c/Sitios/Rh"}, "/Opcion2", "N&C&/pelvor/bin/Prog&P&E", 503, false},
      {"the component alone",
       {"c/Sitios/Erp/ardeno/bin/Prog.ocx"},
       "/Opcion1",
       erp_launch,
       200,
       true},
      {"nothing, a bad query", {}, "/Opcion1", "a&b", 200, true},
      // Its own suite's files alone are looked at: the ERP root is the watch's to see.
      {"the ERP root, an HR launch",
       {"c/Sitios/Erp"},
       "/Opcion2",
       "N&C&/pelvor/bin/Prog&P&E",
       200,
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testing::site_fixture site;
    site.write_default_inis("activex");
    site.add_versioned("c/Sitios/Erp/ardeno/bin/Prog.ocx", {18, 0, 1, 1});
    site.add_plain("c/Sitios/Rh/pelvor/bin/notes.txt", "x");
    const host_environment env = site.environment();
    web_application app(env);
    site_watch watch(env, {.every = std::chrono::hours(1)});
    watch.answer_gone_launches(app);
    watch.start();
    ASSERT_EQ(watch.problem(), std::nullopt);
    const request_data launch = testing::make_request({.path_info = r.path, .query = r.query});
    const http_answer before = app.handle(launch);

    for (const std::string& gone : r.removed) std::filesystem::remove_all(site.root() + "/" + gone);
    const http_answer after = app.handle(launch);
    EXPECT_EQ(after.status, r.status) << after.body;
    if (r.status == 503) {
      EXPECT_TRUE(after.failure);
      EXPECT_NE(std::find(after.headers.begin(), after.headers.end(),
                          std::pair<std::string, std::string>{"Retry-After", "5"}),
                after.headers.end());
      // The watch is told: /healthz says so, and the next launch is refused in front.
      const std::optional<std::string> problem = watch.problem();
      ASSERT_TRUE(problem.has_value());
      EXPECT_NE(problem->find("(seen by a launch)"), std::string::npos) << *problem;
      EXPECT_TRUE(watch.unavailable(r.path == "/Opcion2" ? site_suite::hr : site_suite::erp));
      EXPECT_EQ(app.handle(launch).body, after.body);
    } else if (r.removed.empty()) {
      EXPECT_TRUE(after.failure);
      EXPECT_EQ(after.body, before.body);  // the error page as ever
    }
    EXPECT_EQ(!watch.problem().has_value(), r.healthy_after) << watch.problem().value_or("");
  }
}

}  // namespace
}  // namespace agn
