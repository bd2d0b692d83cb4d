// A site folder that hangs, as a network share does when its server stops answering (a
// preloaded library holds its opens, stats or reads until a release file appears), under the
// real serve and fcgi programs: the requests that read it wait, and nothing else does. Clients
// beside them are answered, new connections are taken, the held requests are set aside from
// the pool (so that they cannot take the other suite's launches), a look that has hung marks
// its file as not answering and the launches that need it are answered 503 at once, /metrics
// shows both, every held request is answered once the folder comes back, a stop closes what
// is still held by its drain time, and a held read that returns while or after the program
// ends finds nothing gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "child_program.h"
#include "fcgi_client.h"
#include "raw_http_client.h"
#include "site_fixture.h"

namespace agn {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

const std::string mount = "/ardenocgi/AGnGener.dll";
const std::string good_query = "N&C&/ardeno/bin/Prog.ocx&P&E";
const std::string held_query = "N&C&/ardeno/hung/Slow.ocx&P&E";
// An HR launch, whose files are all under the HR site root.
const std::string hr_route = "/Opcion2";
const std::string hr_query = "N%F3mina&/nomina/bin/Nomina&N%F3mina+Mensual&MP&P=abc";

using testing::child_program;

// How the preloaded library holds the folder: the calls it holds ("open", "stat", "read"),
// the file that arms it (empty: held from start-up) and whether the folder comes back as the
// process ends.
struct hold_setting {
  std::string calls = "open";
  std::string arm;
  bool release_at_exit = false;
};

// The program with the hung folder preloaded; standard error stays the test's unless piped.
std::unique_ptr<child_program> held_program(std::vector<std::string> args,
                                            const std::string& folder, const std::string& release,
                                            const hold_setting& hold,
                                            child_program::error_stream err) {
  return std::make_unique<child_program>(std::move(args), err, [&folder, &release, &hold] {
    setenv("LD_PRELOAD", AGN_HOLD_OPEN_LIBRARY, 1);
    setenv("AGN_HOLD_FOLDER", folder.c_str(), 1);
    setenv("AGN_HOLD_RELEASE", release.c_str(), 1);
    setenv("AGN_HOLD_CALLS", hold.calls.c_str(), 1);
    if (!hold.arm.empty()) setenv("AGN_HOLD_ARM", hold.arm.c_str(), 1);
    if (hold.release_at_exit) setenv("AGN_HOLD_RELEASE_AT_EXIT", "1", 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
  });
}

// The FastCGI records of one GET for the launch with the route and query.
std::string fcgi_request(const std::string& route, const std::string& query) {
  testing::fcgi_params params = testing::launch(route, query);
  params["HTTP_HOST"] = "srv:8080";
  params["SERVER_PORT"] = "8080";
  return testing::begin() + testing::rest_of_request(params);
}

enum class host { serve, fcgi };

using fcgi_connection = testing::fcgi_client;

// One client connection of either host: a launch sent, then its answer's status (0: none
// within the time) and bytes (header lines and body).
class client {
 public:
  client(host h, std::uint16_t port) : port_(port) {
    if (h == host::serve) {
      http_ = std::make_unique<testing::raw_connection>(port);
    } else {
      fcgi_ = std::make_unique<fcgi_connection>(port);
    }
  }
  bool send(const std::string& query, const std::string& route = "/Opcion1") {
    return http_ ? http_->send(testing::simple_request("GET", mount + route + "?" + query, port_))
                 : fcgi_->send(fcgi_request(route, query));
  }
  int status(std::chrono::milliseconds limit, std::string* body = nullptr) {
    if (http_) {
      const auto got = http_->read_response(true, limit);
      if (!got) return 0;
      if (body) *body = got->head + got->body;
      return got->status;
    }
    const auto got = fcgi_->answer(limit);
    if (!got) return 0;
    if (body) *body = *got;
    // A CGI answer says its status when it is not 200.
    const std::size_t at = got->find("Status: ");
    return at == std::string::npos || at > got->find("\r\n\r\n")
               ? 200
               : std::stoi(got->substr(at + 8, 3));
  }
  bool closed_within(std::chrono::milliseconds limit) {
    return http_ ? http_->closed_within(limit) : fcgi_->closed_within(limit);
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<testing::raw_connection> http_;
  std::unique_ptr<fcgi_connection> fcgi_;
};

std::string get_metrics(std::uint16_t port) {
  testing::raw_connection c(port);
  if (!c.send(testing::simple_request("GET", "/metrics", port))) return {};
  const auto answer = c.read_response();
  return answer ? answer->body : std::string();
}

// Waits (at most 10 s) until /metrics shows the sample.
bool shows(std::uint16_t status_port, const std::string& sample) {
  for (int i = 0; i < 1000; ++i) {
    if (get_metrics(status_port).find(sample) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool pool_in_use(std::uint16_t status_port, std::size_t in_use) {
  return shows(status_port, "agngener_pool_instances_in_use " + std::to_string(in_use) + "\n");
}

// Waits (at most 10 s) until /metrics shows the gauge at least at the value.
bool shows_at_least(std::uint16_t status_port, const std::string& gauge, std::size_t value) {
  const std::regex sample("\n" + gauge + " ([0-9]+)\n");
  for (int i = 0; i < 1000; ++i) {
    std::smatch m;
    const std::string text = get_metrics(status_port);
    if (std::regex_search(text, m, sample) && std::stoul(m[1].str()) >= value) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A launch of the hung file, answered at once: 503 with Retry-After, the page naming the file.
void expect_not_answering(client& c, std::string_view file) {
  std::string body;
  const auto sent = steady::now();
  EXPECT_EQ(c.status(1s, &body), 503);
  EXPECT_LT(steady::now() - sent, 1s);
  EXPECT_NE(body.find("Retry-After: 5\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("does not answer: is its share reachable?"), std::string::npos) << body;
  EXPECT_NE(body.find(file), std::string::npos) << body;
}

class HungShare : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.write_default_inis();
    site_.add_versioned("c/Sitios/Erp/ardeno/bin/Prog.ocx", {18, 0, 1, 1});
    site_.add_versioned("c/Sitios/Erp/ardeno/hung/Slow.ocx", {18, 0, 1, 2});
    release_ = site_.root() + "/released";
    error_log_ = site_.root() + "/error.log";
  }
  void release() { std::ofstream(release_).put('x'); }

  // Waits (at most 5 s) until the error log holds the text.
  bool logged(std::string_view text) const {
    for (int i = 0; i < 500; ++i) {
      std::ifstream log(error_log_);
      const std::string lines((std::istreambuf_iterator<char>(log)), {});
      if (lines.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The program with a status listener; sets port_ and status_port_.
  std::unique_ptr<child_program> start(host h, unsigned threads, unsigned pool,
                                       std::vector<std::string> more = {},
                                       const std::string& folder = {}, hold_setting hold = {}) {
    std::vector<std::string> args{"agngener",        h == host::serve ? "serve" : "fcgi",
                                  "--listen",        "127.0.0.1:0",
                                  "--status-listen", "127.0.0.1:0",
                                  "--threads",       std::to_string(threads),
                                  "--pool",          std::to_string(pool),
                                  "--drive",         "C=" + site_.drive_c(),
                                  "--error-log",     error_log_};
    args.insert(args.end(), more.begin(), more.end());
    auto program = held_program(args, folder.empty() ? site_.erp_root() + "/ardeno/hung" : folder,
                                release_, hold, errors_);
    status_port_ = program->port_on_line("status on http://127\\.0\\.0\\.1:([0-9]+) ");
    port_ = program->port_on_line(h == host::serve ? "serving http://127\\.0\\.0\\.1:([0-9]+) "
                                                   : "fastcgi on 127\\.0\\.0\\.1:([0-9]+)");
    return program;
  }

  testing::site_fixture site_;
  child_program::error_stream errors_ = child_program::error_stream::inherited;
  std::string release_;
  std::string error_log_;
  std::uint16_t port_ = 0;
  std::uint16_t status_port_ = 0;
};

struct stall_case {
  host h;
  unsigned threads;
  unsigned pool;
  unsigned held;  // requests sent to the hung folder, each on a connection of its own
};

class HeldRead : public HungShare, public ::testing::WithParamInterface<stall_case> {};

TEST_P(HeldRead, HoldsOnlyItsOwnRequest) {
  const stall_case& c = GetParam();
  std::filesystem::remove(release_);
  auto program = start(c.h, c.threads, c.pool);
  ASSERT_NE(port_, 0);
  ASSERT_NE(status_port_, 0);
  {
    client warm(c.h, port_);  // the launch's file read once, so that the loops below hit it
    ASSERT_TRUE(warm.send(good_query));
    ASSERT_EQ(warm.status(5s), 200);
  }

  std::vector<std::unique_ptr<client>> held;
  for (unsigned i = 0; i < c.held; ++i) {
    held.push_back(std::make_unique<client>(c.h, port_));
    ASSERT_TRUE(held.back()->send(held_query));
  }
  // The held requests wait, set aside from the pool, which counts only the requests at work.
  // The hung file is marked as not answering once its first look has hung for a while: a
  // request that comes to it after that (one that a few serving threads take up late) and a
  // further launch of it are answered 503 at once. serve shows the held ones held, and its
  // error log says that their threads handed over.
  ASSERT_TRUE(shows(status_port_, "agngener_site_paths_not_answering 1\n"));
  {
    client further(c.h, port_);
    ASSERT_TRUE(further.send(held_query));
    expect_not_answering(further, "ardeno/hung/Slow");
  }
  std::this_thread::sleep_for(200ms);
  std::vector<std::unique_ptr<client>> waiting;
  for (auto& h : held) {
    std::string body;
    const int early = h->status(20ms, &body);
    if (early == 0) {
      waiting.push_back(std::move(h));
    } else {
      EXPECT_EQ(early, 503) << body;
    }
  }
  ASSERT_FALSE(waiting.empty());
  held = std::move(waiting);
  EXPECT_TRUE(shows(status_port_,
                    "agngener_pool_instances_set_aside " + std::to_string(held.size()) + "\n"));
  EXPECT_TRUE(pool_in_use(status_port_, 0));
  if (c.h == host::serve) {
    EXPECT_TRUE(
        shows(status_port_, "agngener_requests_held " + std::to_string(held.size()) + "\n"));
    EXPECT_TRUE(logged("other connections go on on another thread"));
  }

  // For a while, clients loop beside the held ones: kept connections (serve) and new ones;
  // each is answered 200 within half a second, however many are held.
  std::atomic<int> slow{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> loops;
  const auto until = steady::now() + 400ms;
  for (int l = 0; l < 6; ++l) {
    loops.emplace_back([&, l] {
      std::unique_ptr<client> kept;
      while (steady::now() < until) {
        const bool fresh = c.h == host::fcgi || l % 2 == 0 || !kept;
        if (fresh) kept = std::make_unique<client>(c.h, port_);
        const auto sent = steady::now();
        if (!kept->send(good_query) || kept->status(2s) != 200 || steady::now() - sent > 500ms) {
          ++slow;
        }
        ++answered;
        std::this_thread::sleep_for(2ms);
        if (c.h == host::fcgi) kept.reset();
      }
    });
  }
  for (auto& t : loops) t.join();
  EXPECT_EQ(slow.load(), 0) << "of " << answered.load();
  EXPECT_GT(answered.load(), 6);

  // Still held: none of them answered yet. Once released, every one is, and the file answers.
  EXPECT_EQ(held.front()->status(10ms), 0);
  release();
  for (auto& h : held) EXPECT_EQ(h->status(10s), 200);
  if (c.h == host::serve) {
    EXPECT_TRUE(logged("a held request left the module after"));
  }
  EXPECT_TRUE(shows(status_port_, "agngener_site_paths_not_answering 0\n"));
  EXPECT_TRUE(shows(status_port_, "agngener_pool_instances_set_aside 0\n"));
  EXPECT_TRUE(pool_in_use(status_port_, 0));
  {
    client after(c.h, port_);
    ASSERT_TRUE(after.send(held_query));
    EXPECT_EQ(after.status(5s), 200);
  }
  EXPECT_EQ(program->stop_within(5s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    HungShare, HeldRead,
    ::testing::Values(stall_case{host::serve, 4, 32, 2}, stall_case{host::serve, 48, 32, 32},
                      stall_case{host::serve, 2, 2, 2}, stall_case{host::fcgi, 4, 32, 2},
                      stall_case{host::fcgi, 48, 32, 32}, stall_case{host::fcgi, 4, 32, 32}),
    [](const ::testing::TestParamInfo<stall_case>& info) {
      const stall_case& c = info.param;
      return std::string(c.h == host::serve ? "serve" : "fcgi") + "_threads" +
             std::to_string(c.threads) + "_pool" + std::to_string(c.pool) + "_held" +
             std::to_string(c.held);
    });

TEST_F(HungShare, AStopClosesWhatIsStillHeldByItsDrainTime) {
  for (host h : {host::serve, host::fcgi}) {
    SCOPED_TRACE(h == host::serve ? "serve" : "fcgi");
    std::filesystem::remove(release_);
    auto program = start(h, 2, 4, {"--drain-timeout", "0.5"});
    ASSERT_NE(port_, 0);
    client stuck(h, port_);
    ASSERT_TRUE(stuck.send(held_query));
    ASSERT_TRUE(pool_in_use(status_port_, 1));
    const auto stopped = steady::now();
    kill(program->pid(), SIGTERM);
    // Closed without an answer at the drain's end, and the program ends with it.
    EXPECT_TRUE(stuck.closed_within(3s));
    EXPECT_LT(steady::now() - stopped, 2s);
    EXPECT_EQ(program->exit_within(3s), 0);
    release();
  }
}

// The HR site root's share stops answering while both suites are served, in each way a share
// hangs: 40 HR users launch one after another and are held; the ERP suite's launches are
// answered 200 as before (their p99 is reported, and asserted only loosely: the machine is
// shared and the build may be a sanitizer one), the HR launches after them are answered 503 at
// once naming the file, and every held HR launch is answered once the share comes back.
struct share_case {
  host h;
  std::string calls;
};

class HungSiteRoot : public HungShare, public ::testing::WithParamInterface<share_case> {
 protected:
  void SetUp() override {
    HungShare::SetUp();
    site_.add_versioned("c/Sitios/Rh/nomina/bin/Nomina.xqpl", {20, 1, 0, 4});
    site_.add_versioned("c/Sitios/Rh/Pelvor/Ggen/bin1/PelvorDiscovery.dll.xqpl", {3, 1, 0, 0});
  }
};

TEST_P(HungSiteRoot, CostsOnlyTheLaunchesThatReadIt) {
  const share_case& c = GetParam();
  const std::string arm = site_.root() + "/share-down";
  auto program = start(c.h, 4, 32, {}, site_.hr_root(),
                       {.calls = c.calls, .arm = arm, .release_at_exit = false});
  ASSERT_NE(port_, 0);
  for (const auto& [route, query] :
       {std::pair{std::string("/Opcion1"), good_query}, std::pair{hr_route, hr_query}}) {
    client warm(c.h, port_);
    ASSERT_TRUE(warm.send(query, route));
    ASSERT_EQ(warm.status(5s), 200) << route;
  }

  std::ofstream(arm).put('x');  // the share goes away
  std::vector<std::unique_ptr<client>> hr;
  std::vector<int> early;  // HR launches answered before the share came back (503 only)
  for (int i = 0; i < 40; ++i) {
    hr.push_back(std::make_unique<client>(c.h, port_));
    ASSERT_TRUE(hr.back()->send(hr_query, hr_route));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(shows_at_least(status_port_, "agngener_site_paths_not_answering", 1));
  ASSERT_TRUE(shows_at_least(status_port_, "agngener_pool_instances_set_aside", 1));

  // The ERP suite: four users launching for a second, each answer 200.
  std::vector<std::chrono::nanoseconds> times;
  std::mutex times_mutex;
  std::atomic<int> wrong{0};
  std::vector<std::thread> users;
  const auto until = steady::now() + 1s;
  for (int u = 0; u < 4; ++u) {
    users.emplace_back([&] {
      std::unique_ptr<client> kept;
      while (steady::now() < until) {
        if (!kept || c.h == host::fcgi) kept = std::make_unique<client>(c.h, port_);
        const auto sent = steady::now();
        const bool ok = kept->send(good_query) && kept->status(2s) == 200;
        const auto took = steady::now() - sent;
        if (!ok) ++wrong;
        std::lock_guard lock(times_mutex);
        times.push_back(took);
      }
    });
  }
  for (auto& t : users) t.join();
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(wrong.load(), 0) << "of " << times.size();
  std::sort(times.begin(), times.end());
  const auto p99 = times[times.size() * 99 / 100];
  const double p99_ms = std::chrono::duration<double, std::milli>(p99).count();
  std::printf("ERP launches beside 40 hung HR ones (%s, %s held): %zu, p99 %.2f ms\n",
              c.h == host::serve ? "serve" : "fcgi", c.calls.c_str(), times.size(), p99_ms);
  RecordProperty("erp_p99_ms", std::to_string(p99_ms));
  EXPECT_LT(p99, 250ms);

  // Further HR launches: answered at once, naming the file that does not answer.
  for (int i = 0; i < 3; ++i) {
    client further(c.h, port_);
    ASSERT_TRUE(further.send(hr_query, hr_route));
    expect_not_answering(further, "C:\\Sitios\\Rh\\");
  }

  // The held ones: none answered but 503s of the last to come; each answered 200 once the
  // share is back.
  std::size_t still_held = 0;
  for (auto& h : hr) {
    std::string body;
    const int early_status = h->status(20ms, &body);
    if (early_status == 0) {
      ++still_held;
    } else {
      EXPECT_EQ(early_status, 503) << body;
      h.reset();
    }
  }
  EXPECT_GT(still_held, 0u);
  std::filesystem::remove(arm);
  for (auto& h : hr) {
    if (h) {
      EXPECT_EQ(h->status(10s), 200);
    }
  }
  EXPECT_TRUE(shows(status_port_, "agngener_site_paths_not_answering 0\n"));
  client after(c.h, port_);
  ASSERT_TRUE(after.send(hr_query, hr_route));
  EXPECT_EQ(after.status(5s), 200);
  EXPECT_EQ(program->stop_within(5s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    HungShare, HungSiteRoot,
    ::testing::Values(share_case{host::serve, "stat"}, share_case{host::serve, "open"},
                      share_case{host::serve, "read"}, share_case{host::fcgi, "stat"},
                      share_case{host::fcgi, "open"}, share_case{host::fcgi, "read"}),
    [](const ::testing::TestParamInfo<share_case>& info) {
      return std::string(info.param.h == host::serve ? "serve" : "fcgi") + "_" + info.param.calls;
    });

// A stop while a read is held, the read released at several moments: while the drain waits
// (the request is answered), just after the drain has closed it, and as the process ends,
// after the runner has returned. A held thread that comes back must find the module, the
// caches and the hooks it uses still there: under the sanitizers, a use after free ends the
// program with a report and a failing status.
enum class released { in_drain, after_drain, at_exit };

struct stop_case {
  host h;
  released when;
};

std::string moment_name(released when) {
  switch (when) {
    case released::in_drain:
      return "in_drain";
    case released::after_drain:
      return "after_drain";
    case released::at_exit:
      return "at_exit";
  }
  return {};
}

class StopWhileHeld : public HungShare, public ::testing::WithParamInterface<stop_case> {};

TEST_P(StopWhileHeld, FindsNothingGone) {
  const stop_case& c = GetParam();
  std::filesystem::remove(release_);
  auto program =
      start(c.h, 2, 4, {"--drain-timeout", "0.5"}, {},
            {.calls = "open", .arm = {}, .release_at_exit = c.when == released::at_exit});
  ASSERT_NE(port_, 0);
  client stuck(c.h, port_);
  ASSERT_TRUE(stuck.send(held_query));
  ASSERT_TRUE(shows(status_port_, "agngener_pool_instances_set_aside 1\n"));
  kill(program->pid(), SIGTERM);
  if (c.when == released::in_drain) {
    std::this_thread::sleep_for(200ms);
    release();
    EXPECT_EQ(stuck.status(3s), 200);
  } else {
    EXPECT_TRUE(stuck.closed_within(3s));
    if (c.when == released::after_drain) release();
  }
  EXPECT_EQ(program->exit_within(5s), 0);
  release();
  // A sanitizer's report may come from the released thread after the status is settled.
  std::string errors;
  for (std::string line; !(line = program->err_line()).empty();) errors += line;
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(HungShare, StopWhileHeld,
                         ::testing::Values(stop_case{host::serve, released::in_drain},
                                           stop_case{host::serve, released::after_drain},
                                           stop_case{host::serve, released::at_exit},
                                           stop_case{host::fcgi, released::in_drain},
                                           stop_case{host::fcgi, released::after_drain},
                                           stop_case{host::fcgi, released::at_exit}),
                         [](const ::testing::TestParamInfo<stop_case>& info) {
                           return std::string(info.param.h == host::serve ? "serve" : "fcgi") +
                                  "_released_" + moment_name(info.param.when);
                         });

}  // namespace
}  // namespace agn
