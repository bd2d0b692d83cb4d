// The embedded HTTP/1.1 server: Boost.Beast over Asio, a pool of threads running one
// io_context, one strand per connection. It maps each request to the module (or to its own
// 404 / demo index answer) through route_request and writes the answer with answer_bytes.
//
// Limits: the request line (method, target, version) may take request_line_limit bytes and
// the header fields header_fields_limit bytes; a longer request line or target is answered
// 414, longer fields 431. A body larger than body_limit is answered 413; a body within it is
// read and ignored. Every limit answer closes the connection.
//
// Timeouts: a request's header must arrive within header_timeout of its first byte (of the
// connection's start for the first request), and then its body within a further
// header_timeout; between requests a keep-alive connection may stay silent for idle_timeout.
// A connection that misses a deadline is closed without an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/access_log.h"
#include "hosts/request_mapping.h"
#include "shell/application.h"

namespace agn {

struct server_settings {
  std::string host = "127.0.0.1";  // an IPv4 or IPv6 address (no brackets), or "localhost"
  std::uint16_t port = 8080;       // 0: the system picks a free port
  std::vector<std::string> mounts{std::string(default_mount)};
  unsigned threads = 0;  // 0: one per core
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::size_t max_connections = 1024;  // further connections are closed at once
  std::size_t request_line_limit = 8 * 1024;
  std::size_t header_fields_limit = 16 * 1024;
  std::uint64_t body_limit = 1024 * 1024;
  std::optional<std::string> demo_index;  // bytes served as text/html at "/" exactly
  access_log* log = nullptr;              // not owned; none when null
};

// "HOST:PORT", "[V6]:PORT"; throws std::invalid_argument.
void parse_listen_address(std::string_view text, server_settings& settings);

class http_server {
 public:
  // Binds and listens at once (so that port() is known); throws std::runtime_error.
  http_server(web_application& app, server_settings settings);
  ~http_server();
  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:8080", "http://[::1]:8080"
  std::string base_address() const;

  // Starts the threads that accept and serve.
  void start();

  // Stops accepting, closes idle connections, lets the requests in flight finish and be
  // answered, then joins the threads. Safe to call more than once.
  void stop();

  struct impl;  // opaque; public only so that the connections inside it can name it

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace agn
