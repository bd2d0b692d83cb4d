// The embedded HTTP/1.1 server: Boost.Beast over Asio. Each worker has an io_context of its
// own with its own SO_REUSEPORT listening socket per listener, run by one thread at a time,
// and a connection lives on the worker that accepted it from start to end, so nothing per
// request is shared between workers and no strand is needed.
//
// A request held in the module (a file read on a hung share) holds only itself: once it has
// been there for 50 ms, a spare thread takes over its worker's context, so that the worker's
// other connections are read, answered and accepted on; the held thread posts its answer back
// when the module returns and becomes a spare. Every other request stays on its worker's
// thread, without a hand-off between threads. The request front (request_front.h) reads and checks
// each request; the request policy (request_policy.h) maps it to the module or to the host's own
// answer and says whether the connection stays open; each answer goes out in one gathered write
// of its header and body.
//
// Its parts, each a file: what it is told (http_settings.h), the TLS context (tls_context.h),
// the connection table and each network's share (connection_table.h), the hand-over between
// threads (thread_handover.h), what the workers share (server_state.h), a worker and its
// accept (worker.h, worker_accept.cpp), a connection (session.h); http_server.cpp holds the
// lifecycle.
//
// Limits: see request_front.h. Every refusal is answered, then the connection closes.
//
// Timeouts: a request's header must arrive within header_timeout of its first byte (of the
// connection's start for the first request, including a TLS handshake), and then its body
// within a further header_timeout; between requests a keep-alive connection may stay silent
// for idle_timeout; an answer must be written within write_timeout. While the connection
// table is three quarters full, the header and idle times shrink to a tenth (at least
// 500 ms), so that slow clients cannot keep it full. A connection that misses a deadline is closed
// without an answer, at most a tenth of the shorter of the two timeouts (and at most 1 s) after it:
// each thread sweeps its connections' deadlines that often, rather than running a timer per read
// and write.
//
// Stop: the listeners close (connections already queued on them are still taken), idle
// connections close, and every request that has arrived (a keep-alive connection's next
// one too) is answered, for at most drain_timeout; then what is left is closed, a request
// still held in the module too. A thread still held when the server is destroyed (a second
// at most later) is left the server's state, which then stays in memory
// (hosts/common/held_threads.h).
//
// Connection table: at most max_connections open, at most max_connections_per_address from
// one peer network (an IPv4 address, an IPv6 /ipv6_share_prefix; a trusted proxy is outside
// this share), and at most a quarter of max_connections (at least 64) in a TLS handshake at
// once; a connection past a limit is closed as soon as it is accepted. Connections that have
// not sent a whole header yet (a TLS handshake's too) take three quarters of the table at most:
// a new connection past that, or past a full table, closes the one of its thread's that has
// waited longest for its first header, so that slow clients from many addresses cannot keep
// out a client that sends its request, nor push out one that has sent one. Every
// accepted socket sends at once (TCP_NODELAY): an answer is one write, and waiting for the
// client's delayed acknowledgement would hold a pipelined answer or the first answer after a
// TLS handshake for tens of milliseconds; and the client's last handshake flight is acknowledged
// at once (TCP_QUICKACK), as a client that holds its request until then (Nagle) would wait
// 40 ms for the delayed acknowledgement after TLS 1.3's and a resumed TLS 1.2 handshake.
//
// Out of descriptors: a listener whose accept fails for want of descriptors or memory pauses
// for accept_pause before it accepts again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "hosts/http/http_settings.h"

namespace agn {

namespace http_serving {
struct server_state;
}  // namespace http_serving

class http_server {
 public:
  // Binds and listens at once (so that port() is known) and reads the TLS pair when there is
  // a TLS listener; throws std::runtime_error.
  http_server(web_application& app, http_server_settings settings);
  ~http_server();
  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  // The plain listener's port (the first TLS listener's when there is no plain one).
  std::uint16_t port() const;
  // "http://127.0.0.1:8080", "http://[::1]:8080"
  std::string base_address() const;
  // The TLS listeners' ports, in the order of settings.tls_listen.
  std::vector<std::uint16_t> tls_ports() const;
  // "https://127.0.0.1:8443" for each TLS listener.
  std::vector<std::string> tls_base_addresses() const;

  // Connections open right now (accepted and not yet closed).
  std::size_t open_connections() const;

  // Requests held in the module (by a hung file read, say) past the time after which their
  // thread's other connections move to another thread.
  struct stall_counts {
    std::size_t held = 0;         // held now
    std::uint64_t handovers = 0;  // since the start
  };
  stall_counts stalls() const;

  // Starts the threads that accept and serve.
  void start();

  // Reads the TLS certificate and key again for new connections (open ones keep theirs),
  // then runs on_reload. A pair that cannot be read or does not match is not taken: the old
  // one stays, and the reason goes to err. False then.
  bool reload(std::ostream& err);

  // Stops accepting and drains (see above), then joins the threads. Safe to call more than
  // once.
  void stop();

 private:
  std::unique_ptr<http_serving::server_state> impl_;
};

}  // namespace agn
