// The library's start and its answer to a request: the application object that registers
// the web module, keeps the instance pool and turns a handler's response into the bytes a
// host sends. Hosts (the HTTP server, render, FastCGI, CGI, ISAPI) serve a request through
// handle() alone; the metrics read the pool's and the caches' counters beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/file_caches.h"
#include "framework/host_environment.h"
#include "framework/web_request.h"

namespace agn {

struct http_answer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type, Content-Length, ...
  std::string body;                                          // bytes in the code page
  // For the host's logs and metrics: the route table's name of the action that ran ("Opcion1",
  // "Error"; empty when none ran), and whether this is a failure page (a launch's error
  // page, the status-500 page) with the failure's message.
  std::string_view route;
  bool failure = false;
  std::string failure_message;
};

// A small page the framework or a host makes itself: the status, the body as given and its
// Content-Type and Content-Length.
http_answer small_page_answer(int status, std::string_view reason, std::string body,
                              std::string_view content_type);

// The framework's own status-500 page: the failure's message and the request's path
// information, each written as markup-escaped text.
http_answer server_error(std::string_view message, std::string_view path_info,
                         const code_page& ansi);

class web_application {
 public:
  static constexpr std::size_t default_pool_size = 32;

  web_application(host_environment env, std::size_t pool_size = default_pool_size);
  ~web_application();
  web_application(const web_application&) = delete;
  web_application& operator=(const web_application&) = delete;

  // One request through a pooled web-module instance. Safe to call from many threads. Never
  // throws: any failure becomes the status-500 page (an exception escaping an ISAPI call
  // would take the web server's worker process down).
  http_answer handle(const request_data& request) noexcept;

  // The same, handing the answer to send while the module instance is still taken, as the
  // framework sends it from inside the request: a host whose sending blocks (a slow client)
  // keeps its instance until the last byte has gone. send is called exactly once.
  using answer_sink = std::function<void(const http_answer&)>;
  void handle(const request_data& request, const answer_sink& send) noexcept;

  // The same into answer, which may hold the answer to an earlier request: it is replaced,
  // and its texts keep their memory. A host that answers request after request passes the
  // same one each time, and a steady run of requests then allocates nothing for its answers.
  void handle(const request_data& request, http_answer& answer) noexcept;

  // Hits and misses of the caches of what is derived from site files, for the metrics.
  file_caches::counts cache_counters() const;

  // The instance pool as the metrics show it.
  struct pool_state {
    std::size_t capacity = 0;
    std::size_t in_use = 0;
    std::uint64_t refusals = 0;
    // Requests held on a share that does not answer, no longer counted in in_use, and the
    // site paths marked as not answering (platform/share_watch.h).
    std::size_t set_aside = 0;
    std::size_t paths_not_answering = 0;
  };
  pool_state pool_usage() const;

  // An answer that a host gives in the module's place (serve's and fcgi's --site-gone-503):
  // when it returns true, answer goes out and no instance is taken. Set before serving.
  using front_answer = std::function<bool(const request_data& request, http_answer& answer)>;
  void answer_in_front(front_answer front) { front_ = std::move(front); }

  // A look at a failure page of the module's (a launch's error page, the status-500 page)
  // before it goes out, which may put another answer in its place (serve's and fcgi's
  // --site-gone-503: the failure of a launch whose site is gone). Runs while the instance is
  // still taken, on the failure path alone. Set before serving.
  using failure_look = std::function<void(const request_data& request, http_answer& answer)>;
  void look_at_failures(failure_look look) { failure_look_ = std::move(look); }

 private:
  struct pool;
  void guarded_answer(const request_data& request, const answer_sink* send,
                      http_answer& answer) noexcept;
  void answer_from_instance(const request_data& request, const answer_sink* send,
                            http_answer& answer);

  host_environment env_;
  std::unique_ptr<pool> pool_;
  front_answer front_;
  failure_look failure_look_;
};

}  // namespace agn
