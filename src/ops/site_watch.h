// The site as this host sees it, looked at beside serving: a share that hangs may hold a look
// for good, so serve and fcgi never wait on one for their start, their health or their
// metrics. Each look runs on a thread of its own with its own copy of what it reads through;
// the caller keeps the last result, its age and what a look still out is looking at.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ops/metrics.h"
#include "shell/application.h"

namespace agn {

enum class site_suite { erp = 0, hr = 1 };

// Told, before each file or folder is touched, what is looked at and for which suite.
using site_step = std::function<void(site_suite, std::string_view what)>;

// One look at what a host needs of the site: both INI files give a site root, each root is a
// folder that can be listed.
struct site_look {
  std::vector<std::string> problems;  // the reasons, the module's messages
  bool gone[2] = {false, false};      // by suite: its INI file or site root is not there
  std::string ini_digest;             // of both INI files' bytes, 16 hex digits
  std::vector<std::string> roots;     // the roots' folders as found
};
site_look look_at_site(const host_environment& env, const site_step& step = {});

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

// The warnings of the INI files and site roots (check_site_settings) on err, from a look beside
// serving: when it has not come back by the deadline, a warning names what did not answer,
// and its warnings follow whenever it does.
class start_up_look {
 public:
  start_up_look(const host_environment& env, std::ostream& err,
                std::chrono::milliseconds deadline = std::chrono::seconds(2));
  // Waits for the look until its deadline, then leaves it behind.
  ~start_up_look();
  start_up_look(const start_up_look&) = delete;
  start_up_look& operator=(const start_up_look&) = delete;

  struct state;

 private:
  std::shared_ptr<state> state_;
  std::thread teller_;
};

}  // namespace agn
