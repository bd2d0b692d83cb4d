// The status listener (--status-listen): its own address and thread, so that nothing is added
// under the site's addresses and a scrape never waits behind site requests.
//   GET /healthz   200 "ok" when both INI files are readable and their site roots exist,
//                  else 503 with the reason; then the site as this host sees it
//   GET /metrics   the Prometheus text exposition
// Anything else is 404; a method other than GET or HEAD is 405.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/host_environment.h"

namespace agn {

// Each is called on the status listener's thread, so none may wait on a site file.
struct status_sources {
  std::function<std::string()> metrics;                // the exposition text
  std::function<std::optional<std::string>()> health;  // nothing: healthy; else the reason
  std::function<std::string()> site;  // a line after /healthz's answer; none: nothing added
};

// The site's health, looked at now (site_watch.h keeps one from the last look): nothing when
// both INI files give a site root (the module's own reading) and each root is a folder that
// can be listed; else the reasons, one per line.
std::optional<std::string> site_health(const host_environment& env);

class status_server {
 public:
  // Binds at once ("HOST:PORT" as --listen takes it; port 0 picks one); throws
  // std::runtime_error or std::invalid_argument.
  status_server(const std::string& listen, status_sources sources);
  ~status_server();
  status_server(const status_server&) = delete;
  status_server& operator=(const status_server&) = delete;

  std::uint16_t port() const;
  std::string base_address() const;  // "http://127.0.0.1:9100"

  void start();
  void stop();  // safe to call more than once

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace agn
