// The server's metrics in the Prometheus text exposition format. Recording a request costs a
// few relaxed atomic additions: the routes and statuses are fixed tables, so every counter
// exists from the start and no lock is taken on the serving threads.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "cache/file_caches.h"
#include "ops/error_log.h"
#include "shell/application.h"
#include "shell/route_table.h"

namespace agn {

// The site as the host's last health look saw it (site_watch.h).
struct site_seen {
  bool healthy = false;
  double look_age_seconds = -1;  // since the last look came back; -1: none yet
  std::string ini_digest;        // of both INI files; empty before the first look
  std::optional<std::time_t> newest_file;
  std::string newest_file_text;  // "2027-01-05T04:12:33Z"; empty when not seen yet
};

// What is read at scrape time rather than counted.
struct metrics_gauges {
  web_application::pool_state pool;
  std::optional<std::size_t> open_connections;  // none where the host has no connections
  // Requests held in the module (a hung file read) long enough that their serving thread's
  // other connections moved to another thread: held now, and hand-overs since the start.
  // None where the host does not hand over.
  struct held_requests {
    std::size_t now = 0;
    std::uint64_t handovers = 0;
  };
  std::optional<held_requests> held;
  file_caches::counts caches;
  std::uint64_t error_log_suppressed = 0;
  std::optional<site_seen> site;  // none where nothing looks at the site
};

class request_metrics {
 public:
  // The route table's action names, then "host" for what the host answers itself (404,
  // 400, oversized requests, the demo index).
  static constexpr std::array<std::string_view, route_names.size() + 1> routes = [] {
    std::array<std::string_view, route_names.size() + 1> names{};
    for (std::size_t i = 0; i < route_names.size(); ++i) names[i] = route_names[i];
    names.back() = "host";
    return names;
  }();
  static_assert(routes.size() == route_table.size() + 1,
                "a counter for every item of the route table and one for the host");
  static_assert(std::ranges::find(route_names, "host") == route_names.end(),
                "a route named host would be counted with the host's own answers");
  static constexpr std::array<int, 10> statuses = {200, 302, 400, 404, 413,
                                                   414, 431, 500, 503, 0};  // 0: any other
  // Upper bounds of the answer-time buckets, in seconds.
  static constexpr std::array<double, 14> buckets = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5};

  // One answered request; route is an action name ("" or unknown: "host").
  void record(std::string_view route, int status, std::chrono::nanoseconds duration) noexcept;

  // Requests recorded for a route and status (status 0: the others), for tests.
  std::uint64_t requests(std::string_view route, int status) const;

  // The whole exposition: requests by route and status, the answer-time histogram by route,
  // the pool, open connections, cache hits and misses, build information.
  std::string exposition(const metrics_gauges& gauges) const;

 private:
  static std::size_t route_index(std::string_view route) noexcept;
  static std::size_t status_index(int status) noexcept;

  struct route_times {
    std::array<std::atomic<std::uint64_t>, buckets.size() + 1> in_bucket{};  // last: +Inf
    std::atomic<std::uint64_t> sum_ns{0};
  };
  // Each thread counts in a share of its own (threads share shares by their number), so that
  // threads on different cores do not write to one cache line on every request; a reading
  // adds the shares up.
  struct alignas(64) share {
    std::array<std::atomic<std::uint64_t>, routes.size() * statuses.size()> counts{};
    std::array<route_times, routes.size()> times{};
  };
  static constexpr std::size_t share_count = 16;
  std::uint64_t count_of(std::size_t index) const;
  std::uint64_t in_bucket(std::size_t route, std::size_t bucket) const;
  std::uint64_t sum_ns(std::size_t route) const;
  std::array<share, share_count> shares_{};
};

// What serve and fcgi do with every answered request: count it by route and status, and log
// a failure page's message with its route. module_answer is null for the host's own answers.
void record_answer(request_metrics& metrics, error_log* errors, const http_answer* module_answer,
                   int status, std::chrono::nanoseconds duration) noexcept;

}  // namespace agn
