/*
 * Counts answered requests and their durations in atomic arrays split into shares, and renders
 * them as Prometheus text. record_answer takes each answered request: it calls record, which adds
 * to the calling thread's share, then passes a failure's message to the error log. exposition is
 * the reading side: it sums the shares through count_of, in_bucket and sum_ns and adds the gauges
 * its caller gathered. Both sides must index the arrays alike, by route first and then by status
 * or bucket.
 */
#include "ops/metrics.h"

#include <cstdio>

#include "build_info.h"
#include "platform/thread_number.h"

namespace agn {

namespace {

// The counters order no other data, so atomicity is enough; a reading taken during a record may
// see the request counted but its time not yet added.
constexpr auto relaxed = std::memory_order_relaxed;

// Opens a metric family and must be called once, before the family's samples. The help text is
// written without escaping, so it must hold no line break or backslash.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Labels come ready formatted, as name="value" pairs joined by commas; empty labels leave out the
// braces. Seventeen significant digits let a double be read back exactly.
void sample(std::string& out, std::string_view name, std::string_view labels, double value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  char text[40];
  std::snprintf(text, sizeof text, " %.17g\n", value);
  out += text;
}

// Counters take this overload so that they are printed as whole numbers, exact even above 2^53
// where a double would round.
void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

// Gives the text of an le label: 0.00025 becomes "0.00025" and 5 becomes "5", without trailing
// zeros. Changing this format would rename the existing bucket series.
std::string bound_text(double bound) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", bound);
  return text;
}

}  // namespace

// The loop stops short of the last entry, "host", which is the fallback for an empty or unknown
// name; the result is thus a valid index for whatever text comes in.
std::size_t request_metrics::route_index(std::string_view route) noexcept {
  for (std::size_t i = 0; i + 1 < routes.size(); ++i) {
    if (routes[i] == route) return i;
  }
  return routes.size() - 1;
}

// The last entry, 0, stands for every status not listed: 418 matches nothing and gets index 9.
std::size_t request_metrics::status_index(int status) noexcept {
  for (std::size_t i = 0; i + 1 < statuses.size(); ++i) {
    if (statuses[i] == status) return i;
  }
  return statuses.size() - 1;
}

void request_metrics::record(std::string_view route, int status,
                             std::chrono::nanoseconds duration) noexcept {
  const std::size_t r = route_index(route);
  // With 16 shares, threads numbered 3 and 19 use the same one, so the additions must be atomic
  // even though shares are split by thread.
  share& mine = shares_[thread_number() % share_count];
  // One flat array holds a row of ten statuses per route: route 2 with status 404, at index 3, is
  // counted in slot 23.
  mine.counts[r * statuses.size() + status_index(status)].fetch_add(1, relaxed);
  const double seconds = std::chrono::duration<double>(duration).count();
  // Finds the first bound not below the time: 0.003 s passes 0.0025 and stops at 0.005, index 5. A
  // time equal to a bound stays in its bucket, as le requires, and one above 5 s ends at index 14,
  // the +Inf slot.
  std::size_t b = 0;
  while (b < buckets.size() && seconds > buckets[b]) ++b;
  route_times& t = mine.times[r];
  t.in_bucket[b].fetch_add(1, relaxed);
  // A negative duration adds zero, since the cast to unsigned would otherwise turn it into a huge
  // sum.
  t.sum_ns.fetch_add(static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count()),
                     relaxed);
}

std::uint64_t request_metrics::requests(std::string_view route, int status) const {
  return count_of(route_index(route) * statuses.size() + status_index(status));
}

// Shares are read one after another while threads go on counting, so the sum is not a snapshot of
// one instant.
std::uint64_t request_metrics::count_of(std::size_t index) const {
  std::uint64_t n = 0;
  for (const share& s : shares_) n += s.counts[index].load(relaxed);
  return n;
}

std::uint64_t request_metrics::in_bucket(std::size_t route, std::size_t bucket) const {
  std::uint64_t n = 0;
  for (const share& s : shares_) n += s.times[route].in_bucket[bucket].load(relaxed);
  return n;
}

std::uint64_t request_metrics::sum_ns(std::size_t route) const {
  std::uint64_t n = 0;
  for (const share& s : shares_) n += s.times[route].sum_ns.load(relaxed);
  return n;
}

std::string request_metrics::exposition(const metrics_gauges& g) const {
  std::string out;
  out.reserve(8192);
  header(out, "agngener_build_info", "gauge", "The program's version; the value is always 1.");
  sample(out, "agngener_build_info", "version=\"" + std::string(program_version) + "\"",
         std::uint64_t{1});

  header(out, "agngener_requests_total", "counter",
         "Requests answered, by route (the route table's action, or host for the server's own "
         "answers) and status.");
  for (std::size_t r = 0; r < routes.size(); ++r) {
    for (std::size_t s = 0; s < statuses.size(); ++s) {
      const std::uint64_t n = count_of(r * statuses.size() + s);
      // A pair with no requests is left out, so its series first appears with its first request.
      if (n == 0) continue;
      const std::string status = statuses[s] == 0 ? "other" : std::to_string(statuses[s]);
      sample(out, "agngener_requests_total",
             "route=\"" + std::string(routes[r]) + "\",status=\"" + status + "\"", n);
    }
  }

  header(out, "agngener_request_duration_seconds", "histogram",
         "Time from a request's first byte to its answer written, by route.");
  for (std::size_t r = 0; r < routes.size(); ++r) {
    // Each slot holds only its own bucket's requests here; the running sum is made while writing.
    // Slots of 2, 3 and 0 are written as 2, 5 and 5.
    std::array<std::uint64_t, buckets.size() + 1> in{};
    std::uint64_t total = 0;
    // The total is taken from these same readings, not from the request counters, so the +Inf
    // bucket and the count agree with the other buckets even when requests are recorded meanwhile.
    for (std::size_t b = 0; b < in.size(); ++b) total += in[b] = in_bucket(r, b);
    if (total == 0) continue;
    const std::string route = "route=\"" + std::string(routes[r]) + "\"";
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < buckets.size(); ++b) {
      cumulative += in[b];
      sample(out, "agngener_request_duration_seconds_bucket",
             route + ",le=\"" + bound_text(buckets[b]) + "\"", cumulative);
    }
    sample(out, "agngener_request_duration_seconds_bucket", route + ",le=\"+Inf\"", total);
    // Durations are summed in whole nanoseconds and turned into seconds only here.
    sample(out, "agngener_request_duration_seconds_sum", route,
           static_cast<double>(sum_ns(r)) / 1e9);
    sample(out, "agngener_request_duration_seconds_count", route, total);
  }

  header(out, "agngener_pool_instances", "gauge", "Module instances that may serve at once.");
  sample(out, "agngener_pool_instances", "", std::uint64_t{g.pool.capacity});
  header(out, "agngener_pool_instances_in_use", "gauge", "Module instances serving now.");
  sample(out, "agngener_pool_instances_in_use", "", std::uint64_t{g.pool.in_use});
  header(out, "agngener_pool_refusals_total", "counter",
         "Requests refused with status 500 because every instance was in use.");
  sample(out, "agngener_pool_refusals_total", "", g.pool.refusals);
  header(out, "agngener_pool_instances_set_aside", "gauge",
         "Module instances whose request waits on a share that does not answer, not counted in "
         "use.");
  sample(out, "agngener_pool_instances_set_aside", "", std::uint64_t{g.pool.set_aside});
  header(out, "agngener_site_paths_not_answering", "gauge",
         "Site files or folders whose look has hung past 250 ms (a share not answering); their "
         "launches are answered 503 until a hung look comes back.");
  sample(out, "agngener_site_paths_not_answering", "", std::uint64_t{g.pool.paths_not_answering});
  // An absent optional leaves out the header as well as the sample, so a host without connections
  // shows no family rather than a misleading zero.
  if (g.open_connections) {
    header(out, "agngener_open_connections", "gauge", "Client connections open now.");
    sample(out, "agngener_open_connections", "", std::uint64_t{*g.open_connections});
  }
  if (g.held) {
    header(out, "agngener_requests_held", "gauge",
           "Requests held in the module (a hung file read, say) past the time after which "
           "their thread's other connections move to another thread.");
    sample(out, "agngener_requests_held", "", std::uint64_t{g.held->now});
    header(out, "agngener_thread_handovers_total", "counter",
           "Times a held request's serving thread handed its connections to another thread.");
    sample(out, "agngener_thread_handovers_total", "", g.held->handovers);
  }

  // The list is walked once per family below, because a family's samples must stay together under
  // its header.
  const auto caches = {std::pair{"profile_values", g.caches.profile_values},
                       std::pair{"versions", g.caches.versions}};
  header(out, "agngener_cache_hits_total", "counter",
         "Lookups answered from a cache whose file was unchanged.");
  for (const auto& [name, c] : caches) {
    sample(out, "agngener_cache_hits_total", "cache=\"" + std::string(name) + "\"", c.hits);
  }
  header(out, "agngener_cache_misses_total", "counter",
         "Lookups that read the file: no entry, or its file had changed.");
  for (const auto& [name, c] : caches) {
    sample(out, "agngener_cache_misses_total", "cache=\"" + std::string(name) + "\"", c.misses);
  }
  header(out, "agngener_cache_entries", "gauge", "Entries held per cache.");
  for (const auto& [name, c] : caches) {
    sample(out, "agngener_cache_entries", "cache=\"" + std::string(name) + "\"", c.entries);
  }
  header(out, "agngener_error_log_suppressed_total", "counter",
         "Error-log lines left out under a flood of similar failures.");
  sample(out, "agngener_error_log_suppressed_total", "", g.error_log_suppressed);
  if (g.site) {
    const site_seen& site = *g.site;
    header(out, "agngener_site_healthy", "gauge",
           "1 when the last look found both INI files and their site roots, and no look is out "
           "past its bound; else 0 (/healthz answers 503).");
    sample(out, "agngener_site_healthy", "", std::uint64_t{site.healthy ? 1u : 0u});
    // The age is negative until a look has come back; the family is then left out instead of
    // showing -1.
    if (site.look_age_seconds >= 0) {
      header(out, "agngener_site_look_age_seconds", "gauge",
             "Seconds since the last look at the INI files and site roots came back.");
      sample(out, "agngener_site_look_age_seconds", "", site.look_age_seconds);
    }
    header(out, "agngener_site_version", "gauge",
           "The site as this host sees it: a digest of both INI files and the time of the newest "
           "file under the site roots; the value is always 1.");
    // The facts are in the labels, so a changed INI file or a newer site file starts a new series.
    // Both values are written unescaped and must hold no quote, backslash or line break.
    sample(out, "agngener_site_version",
           "ini_digest=\"" + site.ini_digest + "\",newest_file=\"" + site.newest_file_text + "\"",
           std::uint64_t{1});
    if (site.newest_file) {
      header(out, "agngener_site_newest_file_time_seconds", "gauge",
             "Modification time of the newest file under the site roots, in Unix seconds.");
      // A time before 1970 is written as 0, since the sample is unsigned.
      sample(out, "agngener_site_newest_file_time_seconds", "",
             static_cast<std::uint64_t>(*site.newest_file < 0 ? 0 : *site.newest_file));
    }
  }
  return out;
}

void record_answer(request_metrics& metrics, error_log* errors, const http_answer* module_answer,
                   int status, std::chrono::nanoseconds duration) noexcept {
  // A null module_answer gives an empty route, which route_index counts under "host".
  const std::string_view route = module_answer ? module_answer->route : std::string_view();
  metrics.record(route, status, duration);
  // The metrics are recorded before this test, so a request is counted even when there is no log
  // or the answer is no failure.
  if (errors == nullptr || module_answer == nullptr || !module_answer->failure) return;
  try {
    errors->failure(route, module_answer->failure_message);
  } catch (...) {
    // A log that cannot be written must not take the answer's thread down.
  }
}

}  // namespace agn
