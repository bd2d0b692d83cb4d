// serve and fcgi, the real programs, with a share that hangs: the stall shim holds the stats,
// opens or reads of the INI files' folder or of the HR site root, from start-up or from a
// moment after it. The listeners come up at once, the start-up warnings say what did not
// answer, /healthz and /metrics answer within a second and name the part of the site that
// does not answer, /healthz and /metrics show the site as the host sees it, and under
// --site-gone-503 a gone or hung suite's launches are answered 503 while the other suite's
// are served.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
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
using testing::child_program;

// What every answer of the status listener, and a start-up, must come within. A sanitized
// program takes longer to start.
constexpr auto answer_bound = 1000ms;
constexpr auto start_bound = AGN_SANITIZED ? 3000ms : 1000ms;

enum class host { serve, fcgi };
enum class share { ini_files, hr_root };

std::string name_of(host h) {
  return h == host::serve ? "serve" : "fcgi";
}

// The lines a stream of the program writes, gathered by a thread of their own until it ends.
class line_collector {
 public:
  explicit line_collector(std::function<std::string()> next_line)
      : reader_([this, next = std::move(next_line)] {
          for (std::string line = next(); !line.empty(); line = next()) {
            std::lock_guard lock(mutex_);
            text_ += line;
            arrived_.notify_all();
          }
        }) {}
  ~line_collector() {
    if (reader_.joinable()) reader_.join();  // the program is gone: its pipe has ended
  }

  // The first group of the pattern's first match, once it is there, or nothing by deadline.
  std::optional<std::string> wait_for(const std::string& pattern, steady::time_point deadline) {
    const std::regex re(pattern);
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    arrived_.wait_until(lock, deadline, [&] {
      std::smatch m;
      if (!std::regex_search(text_, m, re)) return false;
      found = m.size() > 1 ? m[1].str() : m[0].str();
      return true;
    });
    return found;
  }
  // Whether the text is there by deadline.
  bool holds_by(const std::string& wanted, steady::time_point deadline) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_until(lock, deadline,
                               [&] { return text_.find(wanted) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string text_;
  std::thread reader_;
};

// A site whose INI files (drive C:) and site roots (drive D:) are on folders of their own, so
// that either can hang alone.
struct split_site {
  testing::site_fixture site;
  split_site() {
    site.write_ardeno_ini("[WebSite]\r\nPath=D:\\Erp\r\n");
    site.write_pelvor_ini("[WebSite]\r\nPath=D:\\Rh\r\n[Viewer]\r\nType=wpf\r\n");
    site.add_versioned("d/Erp/ardeno/bin/Prog.ocx", {18, 0, 1, 1});
    site.add_plain("d/Rh/pelvor/bin/notes.txt", "x");
  }
  std::string folder(share s) const {
    return s == share::ini_files ? site.drive_c() : site.root() + "/d/Rh";
  }
  std::string release() const { return site.root() + "/released"; }
  std::string arm() const { return site.root() + "/armed"; }
};

struct hold {
  std::string calls;  // AGN_HOLD_CALLS; empty: nothing held
  std::string folder;
  bool from_start = true;
};

// One program: serve or fcgi with a status listener, the shim preloaded.
class running_host {
 public:
  running_host(host h, const split_site& s, const hold& held, std::vector<std::string> more = {})
      : release_(s.release()) {
    std::vector<std::string> args{"agngener",        name_of(h),
                                  "--listen",        "127.0.0.1:0",
                                  "--status-listen", "127.0.0.1:0",
                                  "--threads",       "4",
                                  "--drive",         "C=" + s.site.drive_c(),
                                  "--drive",         "D=" + s.site.root() + "/d",
                                  "--error-log",     s.site.root() + "/error.log"};
    args.insert(args.end(), more.begin(), more.end());
    const std::string arm = s.arm();
    const auto setup = [&held, &arm, this] {
      if (held.calls.empty()) return;
      setenv("LD_PRELOAD", AGN_HOLD_OPEN_LIBRARY, 1);
      setenv("AGN_HOLD_FOLDER", held.folder.c_str(), 1);
      setenv("AGN_HOLD_CALLS", held.calls.c_str(), 1);
      setenv("AGN_HOLD_RELEASE", release_.c_str(), 1);
      if (!held.from_start) setenv("AGN_HOLD_ARM", arm.c_str(), 1);
      const char* asan = std::getenv("ASAN_OPTIONS");
      const std::string options =
          std::string(asan ? asan : "") + (asan ? ":" : "") + "verify_asan_link_order=0";
      setenv("ASAN_OPTIONS", options.c_str(), 1);
    };
    const auto started = steady::now();
    program_ =
        std::make_unique<child_program>(std::move(args), child_program::error_stream::piped, setup);
    out_ = std::make_unique<line_collector>([this] { return program_->out_line(); });
    err_ = std::make_unique<line_collector>([this] { return program_->err_line(); });
    const auto by = started + start_bound;
    const auto number = [&](const std::string& pattern) -> std::uint16_t {
      const auto found = out_->wait_for(pattern, by);
      return found ? static_cast<std::uint16_t>(std::stoi(*found)) : 0;
    };
    status_port = number("status on http://127\\.0\\.0\\.1:([0-9]+) ");
    port = number(h == host::serve ? "serving http://127\\.0\\.0\\.1:([0-9]+) "
                                   : "fastcgi on 127\\.0\\.0\\.1:([0-9]+)");
  }
  ~running_host() { stop(); }

  // The share released, then SIGTERM: the exit status (-1 when it had to be killed).
  int stop() {
    if (stopped_) return status_;
    stopped_ = true;
    std::ofstream(release_).put('x');
    status_ = program_->stop_within(10s);
    if (status_ == -1) ::kill(program_->pid(), SIGKILL);
    return status_;
  }

  line_collector& err() { return *err_; }

  std::uint16_t port = 0;
  std::uint16_t status_port = 0;

 private:
  std::string release_;
  bool stopped_ = false;
  int status_ = -1;
  // Destroyed in this order's reverse: the readers end with the program's pipes, before
  // the program's streams are closed.
  std::unique_ptr<child_program> program_;
  std::unique_ptr<line_collector> out_;
  std::unique_ptr<line_collector> err_;
};

// One GET of the status listener, answered within the bound (status 0 when not).
testing::raw_response status_get(std::uint16_t port, const std::string& target) {
  testing::raw_connection c(port);
  if (!c.send(testing::simple_request("GET", target, port))) return {};
  return c.read_response(true, answer_bound).value_or(testing::raw_response{});
}

struct launch_answer {
  int status = 0;  // 0: none within the time
  std::string head;
};

// One launch on its own connection.
launch_answer launch(host h, std::uint16_t port, const std::string& path, const std::string& query,
                     std::chrono::milliseconds limit) {
  if (h == host::serve) {
    testing::raw_connection c(port);
    if (!c.send(
            testing::simple_request("GET", "/ardenocgi/AGnGener.dll" + path + "?" + query, port))) {
      return {};
    }
    const auto got = c.read_response(true, limit);
    return got ? launch_answer{got->status, got->head} : launch_answer{};
  }
  testing::fcgi_client c(port);
  testing::fcgi_params params = testing::launch(path, query);
  if (!c.send(testing::begin() + testing::rest_of_request(params))) return {};
  const auto got = c.answer(limit);
  if (!got) return {};
  const std::string head = got->substr(0, got->find("\r\n\r\n") + 2);
  const std::size_t at = head.find("Status: ");
  return {at == std::string::npos ? 200 : std::stoi(head.substr(at + 8, 3)), head};
}

const std::string erp_query = "N&C&/ardeno/bin/Prog.ocx&P&E";
const std::string hr_query = "N&C&/pelvor/bin/Prog&P&E";

// Asks /healthz and /metrics every 50 ms until /healthz answers want_status with want_text in
// its body (at most 8 s); each answer of either must come within the bound. On return, seen
// holds every /healthz status met on the way, last the last /healthz body and metrics the
// last /metrics text.
struct health_watch {
  std::vector<int> seen;
  std::string last;
  std::string metrics;
  bool reached = false;

  void until(std::uint16_t port, int want_status, const std::string& want_text) {
    reached = false;
    const auto end = steady::now() + 8s;
    while (!reached && steady::now() < end) {
      const auto asked = steady::now();
      const testing::raw_response health = status_get(port, "/healthz");
      const testing::raw_response scrape = status_get(port, "/metrics");
      ASSERT_LT(steady::now() - asked, 2 * answer_bound + 200ms);
      ASSERT_NE(health.status, 0) << "/healthz did not answer within the bound";
      ASSERT_EQ(scrape.status, 200) << "/metrics did not answer within the bound";
      seen.push_back(health.status);
      last = health.body;
      metrics = scrape.body;
      reached = health.status == want_status && last.find(want_text) != std::string::npos;
      if (!reached) std::this_thread::sleep_for(50ms);
    }
  }
};

struct hang_case {
  host h;
  std::string calls;
  share held;
  bool from_start;
  // In /healthz's 503 body while held; empty: the host stays healthy (what hangs is not what
  // health looks at).
  std::string reason;
  std::string start_warning;  // on standard error within the look's 2 s; empty: none asked
};

void PrintTo(const hang_case& c, std::ostream* os) {
  *os << name_of(c.h) << ", " << c.calls << " held under "
      << (c.held == share::ini_files ? "the INI files' folder" : "the HR root")
      << (c.from_start ? " from the start" : " after the start");
}

std::string case_name(const ::testing::TestParamInfo<hang_case>& info) {
  const hang_case& c = info.param;
  std::string calls = c.calls;
  std::replace(calls.begin(), calls.end(), ',', '_');
  return name_of(c.h) + "_" + calls + "_" + (c.held == share::ini_files ? "ini" : "hr_root") +
         (c.from_start ? "_from_start" : "_after_start");
}

class HeldShare : public ::testing::TestWithParam<hang_case> {};

TEST_P(HeldShare, ListenersAndHealthAnswerWithinTheBound) {
  const hang_case& c = GetParam();
  split_site s;
  if (!c.from_start) std::filesystem::remove(s.arm());
  running_host program(c.h, s, {c.calls, s.folder(c.held), c.from_start});
  ASSERT_NE(program.status_port, 0) << "no status listener within the bound";
  ASSERT_NE(program.port, 0) << "no listener within the bound";

  health_watch health;
  if (!c.from_start) {
    health.until(program.status_port, 200, "ok\n");
    ASSERT_TRUE(health.reached) << health.last;
    health.seen.clear();
    std::ofstream(s.arm()).put('x');
  }
  if (c.reason.empty()) {
    // Held a while, and healthy all along.
    bool healthy = true;
    for (const auto end = steady::now() + 3s; healthy && steady::now() < end;) {
      health.until(program.status_port, 200, "site: ini ");
      healthy = health.reached;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(healthy) << health.last;
    EXPECT_EQ(std::count(health.seen.begin(), health.seen.end(), 503), 0) << health.last;
    EXPECT_NE(health.metrics.find("agngener_site_healthy 1\n"), std::string::npos);
  } else {
    health.until(program.status_port, 503, c.reason);
    EXPECT_TRUE(health.reached) << health.last;
    // Never healthy while held from the start; once the hang is seen, never healthy again.
    const auto since =
        c.from_start ? health.seen.begin() : std::find(health.seen.begin(), health.seen.end(), 503);
    EXPECT_EQ(std::count(since, health.seen.end(), 200), 0) << "healthy while the share hung";
    EXPECT_NE(health.metrics.find("agngener_site_healthy 0\n"), std::string::npos)
        << health.metrics;
  }
  if (!c.start_warning.empty()) {
    EXPECT_TRUE(program.err().holds_by("agngener: warning: " + c.start_warning,
                                       steady::now() + 2s + start_bound))
        << program.err().text();
  }

  // Healthy again once the share answers, and a clean stop.
  std::ofstream(s.release()).put('x');
  health.until(program.status_port, 200, "ok\n");
  EXPECT_TRUE(health.reached) << health.last;
  EXPECT_EQ(program.stop(), 0) << program.err().text();
}

std::vector<hang_case> hang_cases() {
  const std::string ini_reason = "the INI file c:\\ardeno.ini does not answer";
  const std::string ini_warning =
      "the INI file c:\\ardeno.ini did not answer within 2 s: is its share reachable?";
  const std::string root_reason = "the HR site root D:\\Rh does not answer";
  const std::string root_warning =
      "the HR site root D:\\Rh did not answer within 2 s: is its share reachable?";
  std::vector<hang_case> rows;
  for (const host h : {host::serve, host::fcgi}) {
    for (const bool from_start : {true, false}) {
      const std::string& iw = from_start ? ini_warning : "";
      const std::string& rw = from_start ? root_warning : "";
      rows.push_back({h, "stat", share::ini_files, from_start, ini_reason, iw});
      rows.push_back({h, "open", share::ini_files, from_start, ini_reason, iw});
      rows.push_back({h, "read", share::ini_files, from_start, ini_reason, iw});
      rows.push_back({h, "stat", share::hr_root, from_start, root_reason, rw});
      // The root listed as health and the start-up look list it.
      rows.push_back({h, "open", share::hr_root, from_start, root_reason, rw});
      // Nothing that health reads is read from the root: launches hang, health does not.
      rows.push_back({h, "read", share::hr_root, from_start, "", ""});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldShare, ::testing::ValuesIn(hang_cases()), case_name);

// The site as each host sees it: serve and fcgi on one site show the same INI digest and the
// newest site file's time, in /healthz and in /metrics; a changed INI file changes the digest.
TEST(SiteVersion, EveryHostOnOneSiteShowsTheSame) {
  split_site s;
  const std::time_t newest = 1906502400;  // 2030-06-01 00:00:00 UTC
  s.site.set_mtime("d/Rh/pelvor/bin/notes.txt", newest);
  running_host serve(host::serve, s, {});
  running_host fcgi(host::fcgi, s, {});
  ASSERT_NE(serve.status_port, 0);
  ASSERT_NE(fcgi.status_port, 0);
  const std::regex line("site: ini ([0-9a-f]+), newest file ([^\n]+)\n");
  const auto site_line = [&](std::uint16_t port) {
    health_watch health;
    health.until(port, 200, "newest file 2030");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(health.last, m, line)) << health.last;
    return std::pair{m.empty() ? std::string() : m[1].str(), health};
  };
  const auto [digest, serve_health] = site_line(serve.status_port);
  const auto [fcgi_digest, fcgi_health] = site_line(fcgi.status_port);
  EXPECT_EQ(digest, fcgi_digest);
  EXPECT_NE(serve_health.last.find("newest file 2030-06-01 00:00:00 UTC"), std::string::npos)
      << serve_health.last;
  const std::string gauge = "agngener_site_version{ini_digest=\"" + digest +
                            "\",newest_file=\"2030-06-01T00:00:00Z\"} 1\n";
  EXPECT_NE(serve_health.metrics.find(gauge), std::string::npos) << serve_health.metrics;
  EXPECT_NE(fcgi_health.metrics.find(gauge), std::string::npos) << fcgi_health.metrics;

  s.site.write_pelvor_ini("[WebSite]\r\nPath=D:\\Rh\r\n[Viewer]\r\nType=activex\r\n");
  for (const std::uint16_t port : {serve.status_port, fcgi.status_port}) {
    const auto end = steady::now() + 8s;
    std::string now = digest;
    while (now == digest && steady::now() < end) {
      const std::string body = status_get(port, "/healthz").body;
      std::smatch m;
      if (std::regex_search(body, m, line)) now = m[1].str();
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(now, digest) << "the digest did not follow the INI file";
  }
}

// --site-gone-503: while a suite's site root is gone (or does not answer), that suite's
// launches are answered 503 with Retry-After, and the other suite's as ever; without the
// option a gone root's launch is the module's page, as ever. A root removed while the host
// serves is answered 503 from the very next launch, before the watch's next look, while a
// launch that fails with its root there (its component missing) keeps the error page.
enum class gone_how { at_start, hung, while_serving };

struct gone_case {
  host h;
  bool option;
  gone_how how;
  int hr_status;
};

std::string how_name(gone_how how) {
  switch (how) {
    case gone_how::at_start:
      return "_root_gone";
    case gone_how::hung:
      return "_root_hung";
    case gone_how::while_serving:
      return "_root_removed_while_serving";
  }
  return "";
}

void PrintTo(const gone_case& c, std::ostream* os) {
  *os << name_of(c.h) << (c.option ? " with" : " without") << " --site-gone-503, the HR root "
      << how_name(c.how).substr(6);
}

class SiteGone : public ::testing::TestWithParam<gone_case> {};

TEST_P(SiteGone, LaunchesOfTheGoneSuite) {
  const gone_case& c = GetParam();
  const bool hung = c.how == gone_how::hung;
  split_site s;
  std::filesystem::remove(s.arm());
  if (c.how == gone_how::at_start) std::filesystem::remove_all(s.folder(share::hr_root));
  const hold held{hung ? "stat" : "", s.folder(share::hr_root), false};
  running_host program(
      c.h, s, held,
      c.option ? std::vector<std::string>{"--site-gone-503"} : std::vector<std::string>{});
  ASSERT_NE(program.port, 0);
  health_watch health;
  if (c.how != gone_how::at_start) health.until(program.status_port, 200, "ok\n");
  if (hung) std::ofstream(s.arm()).put('x');
  if (c.how == gone_how::while_serving) {
    ASSERT_TRUE(health.reached) << health.last;
    // The HR component is missing, its root there: the error page, and the host healthy.
    const launch_answer missing = launch(c.h, program.port, "/Opcion2", hr_query, answer_bound);
    EXPECT_EQ(missing.status, 200) << missing.head;
    EXPECT_EQ(status_get(program.status_port, "/healthz").status, 200);
    std::filesystem::remove_all(s.folder(share::hr_root));
    const launch_answer next = launch(c.h, program.port, "/Opcion2", hr_query, answer_bound);
    EXPECT_EQ(next.status, c.hr_status) << next.head;
  }
  health.until(program.status_port, 503, "the HR site root D:\\Rh ");
  ASSERT_TRUE(health.reached) << health.last;

  // The HR launch routes in any letter case; the ERP ones (the legacy route among them), the
  // other routes and a path that reaches no launch route are the module's as ever.
  const struct {
    std::string path;
    std::string query;
    bool hr_launch;
  } requests[] = {
      {"/Opcion2", hr_query, true},   {"/opcion4", hr_query, true},
      {"/OPCION6", hr_query, true},   {"/Opcion1", erp_query, false},
      {"/Opcion5", erp_query, false}, {"/Opcion", erp_query, false},
      {"/CerrarSesion", "", false},   {"/Opcion2/x", hr_query, false},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.path);
    const launch_answer got = launch(c.h, program.port, r.path, r.query, answer_bound + 4s);
    EXPECT_EQ(got.status, r.hr_launch ? c.hr_status : 200) << got.head;
    if (got.status == 503) {
      EXPECT_NE(got.head.find("Retry-After: "), std::string::npos) << got.head;
    }
  }
  // The refused launch answered at once, though the root's look is held.
  const auto asked = steady::now();
  EXPECT_EQ(launch(c.h, program.port, "/Opcion2", hr_query, answer_bound).status, c.hr_status);
  EXPECT_LT(steady::now() - asked, answer_bound);
  EXPECT_EQ(program.stop(), 0) << program.err().text();
}

std::vector<gone_case> gone_cases() {
  std::vector<gone_case> rows;
  for (const host h : {host::serve, host::fcgi}) {
    rows.push_back({h, false, gone_how::at_start, 200});
    rows.push_back({h, true, gone_how::at_start, 503});
    rows.push_back({h, true, gone_how::hung, 503});
    rows.push_back({h, false, gone_how::while_serving, 200});
    rows.push_back({h, true, gone_how::while_serving, 503});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Option, SiteGone, ::testing::ValuesIn(gone_cases()),
                         [](const ::testing::TestParamInfo<gone_case>& info) {
                           const gone_case& c = info.param;
                           return name_of(c.h) + (c.option ? "_with_option" : "_without_option") +
                                  how_name(c.how);
                         });

}  // namespace
}  // namespace agn
