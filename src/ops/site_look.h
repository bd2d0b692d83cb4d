// A look at the site: each suite's INI file and site root, read through a copy of the host's
// environment that remembers nothing, so that every look touches the files themselves. The
// watch (site_watch.h) runs such looks beside serving; a start-up look tells their warnings.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// One suite's part of a look: its INI file's bytes (with a closing NUL) onto ini_bytes, and
// its root, its problems and whether it is gone into look.
void look_at_suite(const host_environment& env, site_suite suite, const site_step& step,
                   site_look& look, std::string& ini_bytes);

// What a look reads through: the host's drives, with nothing remembered and nothing answered
// from the change notices, so that every look touches the files themselves.
host_environment own_copy(const host_environment& env);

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
