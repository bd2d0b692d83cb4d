// A site folder that hangs, as a network share does when its server stops answering (a
// preloaded library holds every open under it until a release file appears), under the real
// serve and fcgi programs: the requests that read it wait, and nothing else does. Clients
// beside them are answered, new connections are taken, the request beyond the pool gets the
// pool's refusal page, /metrics shows the pool in use, every held request is answered once the
// folder comes back, and a stop closes what is still held by its drain time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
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

constexpr std::string_view pool_refusal =
    "Maximum number of concurrent connections exceeded.  Please try again later";
const std::string mount = "/ardenocgi/AGnGener.dll";
const std::string good_query = "N&C&/ardeno/bin/Prog.ocx&P&E";
const std::string held_query = "N&C&/ardeno/hung/Slow.ocx&P&E";

using testing::child_program;

// The program with the hung folder preloaded; standard error stays the test's.
std::unique_ptr<child_program> held_program(std::vector<std::string> args,
                                            const std::string& folder, const std::string& release) {
  return std::make_unique<child_program>(std::move(args), child_program::error_stream::inherited,
                                         [&folder, &release] {
                                           setenv("LD_PRELOAD", AGN_HOLD_OPEN_LIBRARY, 1);
                                           setenv("AGN_HOLD_FOLDER", folder.c_str(), 1);
                                           setenv("AGN_HOLD_RELEASE", release.c_str(), 1);
                                           setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
                                         });
}

// The FastCGI records of one GET for the launch with the query.
std::string fcgi_request(const std::string& query) {
  testing::fcgi_params params = testing::launch("/Opcion1", query);
  params["HTTP_HOST"] = "srv:8080";
  params["SERVER_PORT"] = "8080";
  return testing::begin() + testing::rest_of_request(params);
}

enum class host { serve, fcgi };

using fcgi_connection = testing::fcgi_client;

// One client connection of either host: a launch sent, then its answer's status (0: none
// within the time) and body.
class client {
 public:
  client(host h, std::uint16_t port) : port_(port) {
    if (h == host::serve) {
      http_ = std::make_unique<testing::raw_connection>(port);
    } else {
      fcgi_ = std::make_unique<fcgi_connection>(port);
    }
  }
  bool send(const std::string& query) {
    return http_ ? http_->send(testing::simple_request("GET", mount + "/Opcion1?" + query, port_))
                 : fcgi_->send(fcgi_request(query));
  }
  int status(std::chrono::milliseconds limit, std::string* body = nullptr) {
    if (http_) {
      const auto got = http_->read_response(true, limit);
      if (!got) return 0;
      if (body) *body = got->body;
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
                                       std::vector<std::string> more = {}) {
    std::vector<std::string> args{"agngener",        h == host::serve ? "serve" : "fcgi",
                                  "--listen",        "127.0.0.1:0",
                                  "--status-listen", "127.0.0.1:0",
                                  "--threads",       std::to_string(threads),
                                  "--pool",          std::to_string(pool),
                                  "--drive",         "C=" + site_.drive_c(),
                                  "--error-log",     error_log_};
    args.insert(args.end(), more.begin(), more.end());
    auto program = held_program(args, site_.erp_root() + "/ardeno/hung", release_);
    status_port_ = program->port_on_line("status on http://127\\.0\\.0\\.1:([0-9]+) ");
    port_ = program->port_on_line(h == host::serve ? "serving http://127\\.0\\.0\\.1:([0-9]+) "
                                                   : "fastcgi on 127\\.0\\.0\\.1:([0-9]+)");
    return program;
  }

  testing::site_fixture site_;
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
  // The pool shows every held request in use; serve shows them held, and its error log
  // says that their threads handed over.
  ASSERT_TRUE(pool_in_use(status_port_, c.held));
  if (c.h == host::serve) {
    EXPECT_TRUE(shows(status_port_, "agngener_requests_held " + std::to_string(c.held) + "\n"));
    EXPECT_TRUE(logged("other connections go on on another thread"));
  }

  // For a while, clients loop beside the held ones: kept connections (serve) and new ones;
  // each is answered within half a second.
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
        const bool full = c.held >= c.pool;
        if (!kept->send(good_query) || kept->status(2s) != (full ? 500 : 200) ||
            steady::now() - sent > 500ms) {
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

  if (c.held >= c.pool) {
    // The request beyond the pool: the refusal page, within a second.
    client beyond(c.h, port_);
    const auto sent = steady::now();
    ASSERT_TRUE(beyond.send(good_query));
    std::string body;
    EXPECT_EQ(beyond.status(1s, &body), 500);
    EXPECT_NE(body.find(pool_refusal), std::string::npos) << body;
    EXPECT_LT(steady::now() - sent, 1s);
  }

  // Still held: none of them answered yet. Once released, every one is.
  EXPECT_EQ(held.front()->status(10ms), 0);
  release();
  for (auto& h : held) EXPECT_EQ(h->status(10s), 200);
  if (c.h == host::serve) {
    EXPECT_TRUE(logged("a held request left the module after"));
  }
  EXPECT_TRUE(pool_in_use(status_port_, 0));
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

}  // namespace
}  // namespace agn
