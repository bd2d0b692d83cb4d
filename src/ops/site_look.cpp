/*
 * Looks at each suite's INI file and site root and gathers what is wrong with them. The suite look
 * does the work; look_at_site runs it for both suites and digests the INI bytes, and site_health
 * turns the problems into text. start_up_look runs a separate settings check on a detached thread
 * while a second thread prints its warnings, the two meeting in a shared state under one mutex.
 */
#include "ops/site_look.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "check/site_check.h"
#include "config/site_config.h"
#include "ops/status_server.h"
#include "platform/share_watch.h"

namespace agn {

namespace fs = std::filesystem;

host_environment own_copy(const host_environment& env) {
  host_environment copy = env;
  // A new file_system over the same drives replaces the one copied from env, so the copy does not
  // read through the host's own.
  copy.files = file_system(env.files.drives());
  copy.caches = nullptr;
  copy.looks = nullptr;
  return copy;
}

namespace {

// Keeps the first 8 bytes of the SHA-256 as 16 hex digits, enough to tell INI contents apart. If
// the digest cannot be computed the text is "unknown".
std::string short_digest(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &size, EVP_sha256(), nullptr) != 1) {
    return "unknown";
  }
  std::string hex;
  for (unsigned i = 0; i < std::min(size, 8u); ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

// What differs between the suites, so that one function can look at either; root is the function
// that works out the suite's site root from the environment.
struct suite_files {
  site_suite suite;
  std::string_view ini;
  std::string (*root)(const host_environment&);
  std::string_view name;
};
constexpr suite_files erp_files{site_suite::erp, erp_ini_file, erp_site_root, "the ERP"};
constexpr suite_files hr_files{site_suite::hr, hr_ini_file, hr_site_root, "the HR"};

// One suite's part of a look: its INI file's bytes (with a closing NUL) onto ini_bytes, and
// its root, its problems and whether it is gone into look.
void look_at_suite(const host_environment& env, const suite_files& f, const site_step& step,
                   site_look& look, std::string& ini_bytes) {
  // The suite's enum value is the index: erp is 0 and hr is 1.
  bool& gone = look.gone[static_cast<int>(f.suite)];
  std::string looking_at;
  // Keeps the name for the handler below, which has only this to say what did not answer, and
  // passes it on when a step was given.
  const auto tell = [&](const std::string& what) {
    looking_at = what;
    if (step) step(f.suite, what);
  };
  try {
    tell("the INI file " + std::string(f.ini));
    const std::optional<std::string> bytes = env.files.read_whole(f.ini, 1 << 20);
    // Missing bytes do not end the look here, but they do change the digest; whether the suite is
    // gone is decided by the root.
    ini_bytes += bytes ? *bytes : std::string("(none)");
    // The NUL marks where one suite's bytes end, so moving text from one INI file to the other
    // changes the digest.
    ini_bytes += '\0';
    std::string root;
    try {
      root = f.root(env);
    } catch (const share_not_answering&) {
      throw;
    } catch (const std::exception& e) {
      look.problems.push_back(e.what());
      gone = true;
      return;
    }
    const std::string root_name = std::string(f.name) + " site root " + root;
    // Told before the root is touched, so that a look that hangs on it has already named it.
    tell(root_name);
    const site_root_place place = place_of_site_root(env, root);
    if (!place.is_folder) {
      look.problems.push_back(root_name + " is not a folder that exists");
      gone = true;
      return;
    }
    // Listed too: a share that has gone away may leave its mount point as a folder. Watched
    // as the module's own calls are, so that a listing held by a share marks the root.
    std::error_code ec;
    {
      // The watched call must live until the iterator has been opened, since opening the folder is
      // what a share can hold up; the inner block ends both together.
      const share_watch::call watched(*place.path);
      fs::directory_iterator probe(*place.path, ec);
    }
    if (ec) {
      look.problems.push_back(root_name + " cannot be read: " + ec.message());
      gone = true;
      return;
    }
    // Reached only when every test has passed, so a suite that is gone adds no folder.
    look.roots.push_back(*place.path);
  } catch (const share_not_answering&) {
    // Marked by an earlier look that hung on it: said as that look would say it.
    look.problems.push_back(looking_at + " does not answer");
    gone = true;
  } catch (const std::exception& e) {
    look.problems.push_back(e.what());
    gone = true;
  }
}

}  // namespace

void look_at_suite(const host_environment& env, site_suite suite, const site_step& step,
                   site_look& look, std::string& ini_bytes) {
  look_at_suite(env, suite == site_suite::hr ? hr_files : erp_files, step, look, ini_bytes);
}

site_look look_at_site(const host_environment& env, const site_step& step) {
  site_look look;
  std::string ini_bytes;
  // The order is fixed because the digest depends on it. A suite that is gone does not stop the
  // look at the other.
  for (const suite_files& f : {erp_files, hr_files}) look_at_suite(env, f, step, look, ini_bytes);
  look.ini_digest = short_digest(ini_bytes);
  return look;
}

std::optional<std::string> site_health(const host_environment& env) {
  const site_look look = look_at_site(env);
  if (look.problems.empty()) return std::nullopt;
  std::string reasons;
  for (const std::string& p : look.problems) reasons += p + "\n";
  return reasons;
}

// Shared by the look's thread and the teller, and kept alive by whichever ends last. It owns its
// environment, since a look that hangs can outlive the caller's. The mutex guards the fields below
// it.
struct start_up_look::state {
  explicit state(const host_environment& e) : env(own_copy(e)) {}
  const host_environment env;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool stopping = false;
  std::string step = "the site";
  std::vector<check_problem> problems;
};

start_up_look::start_up_look(const host_environment& env, std::ostream& err,
                             std::chrono::milliseconds deadline)
    : state_(std::make_shared<state>(env)) {
  // Detached because a look held by a share could not be joined; it holds the state itself and
  // uses neither this object nor err.
  std::thread([st = state_] {
    std::vector<check_problem> problems;
    try {
      problems = check_site_settings(st->env, [&st](std::string_view what) {
        std::lock_guard lock(st->mutex);
        st->step = what;
      });
    } catch (const std::exception& e) {
      problems.push_back({"unreadable", "", e.what()});
    }
    std::lock_guard lock(st->mutex);
    st->problems = std::move(problems);
    st->done = true;
    st->changed.notify_all();
  }).detach();
  // This thread writes to err by reference and is joined by the destructor, so err must outlive
  // the object.
  teller_ = std::thread([st = state_, &err, deadline] {
    std::unique_lock lock(st->mutex);
    // Waits for done alone: a stop before the deadline does not cut the wait short, so warnings
    // that arrive in time are still printed.
    if (!st->changed.wait_for(lock, deadline, [&st] { return st->done; })) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(deadline).count());
      err << "agngener: warning: " << st->step << " did not answer within " << seconds
          << " s: is its share reachable?\n";
      err.flush();
      // Past the deadline a stop ends the wait too, and without a result nothing more is printed.
      st->changed.wait(lock, [&st] { return st->done || st->stopping; });
      if (!st->done) return;
    }
    for (const check_problem& problem : st->problems) {
      err << "agngener: warning: " << problem.message << '\n';
    }
    err.flush();
  });
}

start_up_look::~start_up_look() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  teller_.join();
}

}  // namespace agn
