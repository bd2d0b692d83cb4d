// The site as this host sees it, looked at beside serving: a share that hangs may hold a look
// for good, so serve and fcgi never wait on one for their start, their health or their
// metrics. Each look runs on a thread of its own with its own copy of what it reads through;
// the caller keeps the last result, its age and what a look still out is looking at.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ops/metrics.h"
#include "ops/site_look.h"
#include "shell/application.h"

namespace agn {

// How often the health looks run and how long a look may take.
struct site_watch_timing {
  std::chrono::milliseconds every{1000};   // from one health look's end to the next's start
  std::chrono::milliseconds answer{1000};  // a step out longer does not answer
  // From the start on, how long /healthz may wait for the first look.
  std::chrono::milliseconds first_wait{250};
};

// The health looks and the walk that finds the newest site file, each on its own thread once
// started.
class site_watch {
 public:
  // Looks at nothing until started.
  explicit site_watch(const host_environment& env, site_watch_timing t = {});
  // The looks stop; one held by a share is left behind, holding only its own state.
  ~site_watch();
  site_watch(const site_watch&) = delete;
  site_watch& operator=(const site_watch&) = delete;

  // The looks begin: call once the listeners are up.
  void start();

  // Nothing when healthy, else the reasons, one a line. Waits only for the first look, and
  // at most until first_wait after the start.
  std::optional<std::string> problem() const;

  // The site as seen: "site: ini 3f2a9c01d4e5b6a7, newest file 2027-01-05 04:12:33 UTC\n".
  std::string site_line() const;

  // What the metrics show of it.
  site_seen now() const;

  // Whether a launch of the suite cannot be served: its INI file or site root was gone at
  // the last look, or the look at it is out past the bound. Takes no lock.
  bool unavailable(site_suite suite) const;

  // Serve's and fcgi's --site-gone-503 on app: 503 with Retry-After to a launch of a suite
  // that is unavailable, in the module's place; and to a launch whose failure page a look at
  // its suite's INI file and site root, made then, finds explained by their being gone (the
  // watch is told, and /healthz says so until a health look that began after it).
  void answer_gone_launches(web_application& app) const;

  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace agn
