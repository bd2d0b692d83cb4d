#include "ops/site_watch.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "ops/gone_launches.h"

namespace agn {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

std::string seconds_text(steady::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(d).count());
  return text;
}

std::string utc_text(std::time_t t, const char* format) {
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[40];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

// The newest modification time of a regular file under the folders (links not followed).
std::optional<std::time_t> newest_file_under(const std::vector<std::string>& folders) {
  std::optional<std::time_t> newest;
  for (const std::string& folder : folders) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
      const fs::file_time_type when = it->last_write_time(fec);
      if (fec) continue;
      const std::time_t t = std::chrono::system_clock::to_time_t(
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(
              std::chrono::file_clock::to_sys(when)));
      if (!newest || t > *newest) newest = t;
    }
  }
  return newest;
}

std::int64_t ns_of(steady::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct site_watch::state {
  state(const host_environment& e, site_watch_timing t) : env(own_copy(e)), times(t) {}

  const host_environment env;
  const site_watch_timing times;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  steady::time_point started_at;
  bool stopped = false;
  int threads = 0;  // the looks' threads still running
  // The last health look that came back, and what the one out now is looking at.
  bool have = false;
  site_look last;
  steady::time_point last_at;
  bool looking = false;
  std::string step;
  steady::time_point step_since;
  std::optional<std::time_t> newest_file;
  // For the launches' test, which takes no lock: gone by suite, and the suite (-1: none)
  // whose step is out and since when.
  std::array<std::atomic<bool>, 2> gone{};
  std::atomic<int> step_suite{-1};
  std::atomic<std::int64_t> step_since_ns{0};
  // By suite, what a launch's own look found gone since the last health look began, and when:
  // it stands until a health look that began after it.
  std::array<std::vector<std::string>, 2> launch_found;
  std::array<std::optional<steady::time_point>, 2> launch_found_at;

  // A launch of the suite has failed: its INI file and site root looked at now, on the
  // launch's thread (its calls watched as the module's: a path that a share holds marks it,
  // and a marked one fails at once). True, and the watch told, when they are gone.
  bool gone_at_launch(site_suite suite) {
    const int s = static_cast<int>(suite);
    site_look look;
    std::string ini_bytes;
    look_at_suite(env, suite, {}, look, ini_bytes);
    if (!look.gone[s]) return false;
    std::lock_guard lock(mutex);
    gone[s].store(true);
    launch_found[s] = std::move(look.problems);
    launch_found_at[s] = steady::now();
    return true;
  }

  bool unavailable(site_suite suite) const {
    const int s = static_cast<int>(suite);
    if (gone[s].load()) return true;
    if (step_suite.load() != s) return false;
    const std::int64_t waited = ns_of(steady::now()) - step_since_ns.load();
    return waited > std::chrono::nanoseconds(times.answer).count();
  }

  // The step out now, when it has been out past the bound.
  std::optional<std::string> hung(steady::time_point now) const {
    if (!looking || now - step_since <= times.answer) return std::nullopt;
    return step + " does not answer (a look has waited " + seconds_text(now - step_since) + " s)";
  }
};

namespace {

// The end of a look's thread, which leaves nothing behind it (OpenSSL's state of the thread
// included) once the watch has stopped.
void thread_ends(site_watch::state& st) {
  OPENSSL_thread_stop();
  std::lock_guard lock(st.mutex);
  --st.threads;
  st.changed.notify_all();
}

void health_looks(const std::shared_ptr<site_watch::state>& st) {
  std::unique_lock lock(st->mutex);
  while (!st->stopped) {
    lock.unlock();
    site_look look;
    const auto began = steady::now();
    try {
      look = look_at_site(st->env, [&st](site_suite suite, std::string_view what) {
        const auto now = steady::now();
        std::lock_guard step_lock(st->mutex);
        st->looking = true;
        st->step = what;
        st->step_since = now;
        st->step_since_ns.store(ns_of(now));
        st->step_suite.store(static_cast<int>(suite));
      });
    } catch (const std::exception& e) {
      look.problems.push_back(e.what());
    }
    lock.lock();
    st->looking = false;
    st->step_suite.store(-1);
    for (int s = 0; s < 2; ++s) {
      // A launch's finding after this look began is newer than this look's.
      if (st->launch_found_at[s] && *st->launch_found_at[s] < began) {
        st->launch_found_at[s].reset();
        st->launch_found[s].clear();
      }
      st->gone[s].store(look.gone[s] || st->launch_found_at[s].has_value());
    }
    st->last = std::move(look);
    st->last_at = steady::now();
    st->have = true;
    st->changed.notify_all();
    st->changed.wait_for(lock, st->times.every, [&st] { return st->stopped; });
  }
  lock.unlock();
  thread_ends(*st);
}

// The walk for the newest site file: the whole of both roots, so it runs at most a tenth of
// the time (and at least 5 s apart), on a thread of its own, so that a long walk or one held
// by a share never holds the health looks.
void newest_file_walks(const std::shared_ptr<site_watch::state>& st) {
  std::unique_lock lock(st->mutex);
  while (!st->stopped) {
    st->changed.wait(lock, [&st] { return st->stopped || st->have; });
    if (st->stopped) break;
    const std::vector<std::string> roots = st->last.roots;
    lock.unlock();
    const auto began = steady::now();
    const std::optional<std::time_t> newest = newest_file_under(roots);
    const auto took = steady::now() - began;
    lock.lock();
    st->newest_file = newest;
    const steady::duration pause = std::max<steady::duration>(std::chrono::seconds(30), 10 * took);
    st->changed.wait_for(lock, pause, [&st] { return st->stopped; });
  }
  lock.unlock();
  thread_ends(*st);
}

}  // namespace

site_watch::site_watch(const host_environment& env, site_watch_timing t)
    : state_(std::make_shared<state>(env, t)) {}

site_watch::~site_watch() {
  std::unique_lock lock(state_->mutex);
  state_->stopped = true;
  state_->changed.notify_all();
  // A thread that is only waiting ends at once; one held by a share is left behind, after a
  // tenth of a second that a stop pays only then.
  state_->changed.wait_for(lock, std::chrono::milliseconds(100),
                           [this] { return state_->threads == 0; });
}

void site_watch::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->started || state_->stopped) return;
  state_->started = true;
  state_->started_at = state_->step_since = steady::now();
  state_->looking = true;
  state_->step = "the site";
  state_->threads = 2;
  std::thread([st = state_] { health_looks(st); }).detach();
  std::thread([st = state_] { newest_file_walks(st); }).detach();
}

std::optional<std::string> site_watch::problem() const {
  std::unique_lock lock(state_->mutex);
  // Only the first look is waited for, and only in its first moments: a share that has held it
  // since costs no check any time.
  state_->changed.wait_until(lock, state_->started_at + state_->times.first_wait,
                             [this] { return state_->have; });
  std::string reasons;
  if (const auto hung = state_->hung(steady::now())) reasons += *hung + "\n";
  for (const auto& found : state_->launch_found) {
    for (const std::string& p : found) reasons += p + " (seen by a launch)\n";
  }
  if (state_->have) {
    for (const std::string& p : state_->last.problems) reasons += p + "\n";
  } else if (reasons.empty()) {
    reasons = "the site has not been looked at yet (" + state_->step + " is being looked at)\n";
  }
  if (reasons.empty()) return std::nullopt;
  return reasons;
}

std::string site_watch::site_line() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->have) return "site: not looked at yet\n";
  std::string line = "site: ini " + state_->last.ini_digest + ", newest file ";
  line += state_->newest_file ? utc_text(*state_->newest_file, "%Y-%m-%d %H:%M:%S UTC")
                              : std::string("not seen yet");
  return line + "\n";
}

site_seen site_watch::now() const {
  std::lock_guard lock(state_->mutex);
  const auto at = steady::now();
  site_seen seen;
  seen.healthy = state_->have && state_->last.problems.empty() && !state_->hung(at) &&
                 !state_->launch_found_at[0] && !state_->launch_found_at[1];
  if (state_->have) {
    seen.look_age_seconds = std::chrono::duration<double>(at - state_->last_at).count();
    seen.ini_digest = state_->last.ini_digest;
  }
  if (state_->newest_file) {
    seen.newest_file = *state_->newest_file;
    seen.newest_file_text = utc_text(*state_->newest_file, "%Y-%m-%dT%H:%M:%SZ");
  }
  return seen;
}

bool site_watch::unavailable(site_suite suite) const {
  return state_->unavailable(suite);
}

void site_watch::answer_gone_launches(web_application& app) const {
  // The watch's state, not the watch: a request that comes after the watch has gone (a
  // thread left behind by a stop) still finds it.
  const std::shared_ptr<state> st = state_;
  app.answer_in_front([st](const request_data& request, http_answer& answer) {
    const auto launch = launch_of(request.path_info);
    if (!launch || !st->unavailable(launch->second)) return false;
    gone_page(launch->first, launch->second, answer);
    return true;
  });
  // The watch's last look may be up to a look's pause old: a launch that fails looks at its
  // suite's files itself, so that the first launch after the site has gone is answered 503.
  // A launch that fails with its site there (a missing component) keeps its page.
  app.look_at_failures([st](const request_data& request, http_answer& answer) {
    const auto launch = launch_of(request.path_info);
    if (!launch || !st->gone_at_launch(launch->second)) return;
    gone_page(launch->first, launch->second, answer);
  });
}

}  // namespace agn
