// The FastCGI responder: Debian's libfcgi reads the records, one FCGX_Request per thread, and
// every request goes through cgi_request, the module and cgi_answer_bytes.
//
// A connection the front server asks to keep (FCGI_KEEP_CONN) stays with its thread for the
// next request, at most keep_idle without one; at the stop an idle kept connection is closed.
// Threads wait for connections in epoll (one thread woken per connection) and on a stop pipe;
// stop() wakes them all, lets every request already accepted be answered, then joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/application.h"

namespace agn {

struct fcgi_settings {
  // "HOST:PORT", "[V6]:PORT" or "unix:PATH"; empty: the listening socket inherited on
  // standard input (FCGI_LISTENSOCK_FILENO), as spawn-fcgi and mod_fcgid start programs.
  std::string listen;
  unsigned threads = 64;
  int backlog = 1024;
  // Called on the serving thread after each answer is written, with the module's answer and
  // the time from the request's parameters read to its answer written; none when empty.
  std::function<void(const http_answer&, std::chrono::nanoseconds)> on_answer;
  std::chrono::milliseconds keep_idle{5000};
  // How long stop() waits for the requests already accepted; a request still held then (a
  // hung file read) has its connection closed.
  std::chrono::milliseconds drain_timeout{10'000};
};

class fcgi_server {
 public:
  // Opens (or checks) the listening socket at once; throws std::invalid_argument for an
  // address it cannot read, std::runtime_error with the reason when it cannot listen.
  fcgi_server(web_application& app, fcgi_settings settings);
  ~fcgi_server();
  fcgi_server(const fcgi_server&) = delete;
  fcgi_server& operator=(const fcgi_server&) = delete;

  // "127.0.0.1:9000" (the real port for port 0), "[::1]:9000", "unix:/run/agngener.sock" or
  // "standard input".
  std::string address() const;
  std::uint16_t port() const;  // 0 for a Unix socket or an inherited one

  void start();
  // Stops accepting, answers the requests already accepted (for at most drain_timeout, then
  // closes what is left), joins the threads and closes the socket (an inherited one stays
  // open for the processes that share it). Idempotent.
  void stop();

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace agn
