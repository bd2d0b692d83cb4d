// The FastCGI responder: its own record layer (fcgi_records.h) over non-blocking sockets, and
// every request through cgi_request, the module and cgi_answer_bytes.
//
// The threads share one epoll set holding the listening socket and every connection, each
// armed for one event at a time: a thread that gets a connection reads what has come, serves
// the request once its parameters are complete, writes the answer with one gathered write and
// arms the connection again when the front server keeps it (FCGI_KEEP_CONN). A connection
// holds a thread only while its request is served, so a front server may keep as many idle
// connections as it likes, and a thread that finishes finds the next ready connection without
// sleeping. stop() stops accepting, closes the idle connections, lets every request already
// begun be answered, then joins the threads.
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
  // How long stop() waits for the requests already begun; a request still held then (a hung
  // file read) has its connection closed.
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
  // Stops accepting, closes the idle connections, answers the requests already begun (for at
  // most drain_timeout, then closes what is left), joins the threads and closes the socket (an
  // inherited one stays open for the processes that share it). Idempotent.
  void stop();

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace agn
