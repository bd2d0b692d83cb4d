// The FastCGI responder: its own record layer (fcgi_records.h) over non-blocking sockets, and
// every request through cgi_request, the module and cgi_answer_bytes. Its parts: what it is
// told (fcgi_settings.h), the socket calls (fcgi_sockets.h), what its threads share
// (fcgi_state.h), its connections (fcgi_connections.cpp); fcgi_server.cpp holds the serving
// threads and the lifecycle.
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

#include "hosts/fcgi/fcgi_settings.h"
#include "shell/application.h"

namespace agn {

namespace fcgi_serving {
struct server_state;
}  // namespace fcgi_serving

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

 private:
  std::unique_ptr<fcgi_serving::server_state> impl_;
};

}  // namespace agn
