// A worker of the HTTP server: one io_context, its listeners and the connections they accepted
// (http_server.h says how they are served). Its accept and drain are in worker_accept.cpp.
#pragma once

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosts/http/connection_table.h"
#include "hosts/http/server_state.h"
#include "hosts/http/thread_handover.h"

namespace agn::http_serving {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

using executor_type = net::io_context::executor_type;
// I/O objects bound to their worker's io_context itself, not to a type-erased executor: every
// handler of a connection runs on that context, and the erasure would cost on each operation.
using socket_type = net::basic_stream_socket<tcp, executor_type>;
using acceptor_type = net::basic_socket_acceptor<tcp, executor_type>;
using timer_type = net::basic_waitable_timer<clock, net::wait_traits<clock>, executor_type>;

struct listener {
  listener(net::io_context& ioc, bool is_tls) : acceptor(ioc), tls(is_tls), pause(ioc) {}
  acceptor_type acceptor;
  bool tls;
  std::string port_text;
  timer_type pause;
  // The socket is this worker's own (SO_REUSEPORT), not one that every worker accepts on (an
  // inherited one), it serves plain HTTP, and it does not block: connections are accepted a
  // batch at a time. On a shared socket, a batch would give one worker the connections that
  // others are idle for. A TLS connection begins with a handshake of a few hundred
  // microseconds of the worker's time: a batch of them would go ahead of every kept
  // connection's next answer (at 256 connections, each new for one request, p99 rose from
  // 3 to 12 ms to 80 to 120 ms).
  bool taken_at_once = false;
  bool shared = false;
};

// What a worker knows of each of its connections: its deadline, for the sweep, and how to
// close it at stop.
class session_base {
 public:
  virtual ~session_base() = default;
  virtual void on_stop() = 0;
  virtual void close_now() = 0;
  // When the connection is closed unless it gets further by then; max: no deadline.
  clock::time_point deadline = clock::time_point::max();
  // The same while the connection table is nearly full: sooner while the client is to send
  // a header, a body or its next request.
  clock::time_point busy_deadline = clock::time_point::max();
  session_base* prev = nullptr;
  session_base* next = nullptr;
  // Closes the connection and gives its place in the table back at once.
  virtual void evict() = 0;
  // In its worker's list of connections that have not sent a whole header yet, oldest first.
  bool waiting_first = false;
  session_base* older = nullptr;
  session_base* newer = nullptr;
};

// One serving thread: its io_context, its own listening sockets and the connections they
// accepted. Only the thread touches the connection list and the I/O objects (the context runs
// without locks around its I/O); other threads only post to it.
//
// Timeouts are deadlines kept in each connection as a plain time, moved at each step of its
// life without a timer operation; one sweep timer per worker, running while it has
// connections, closes those past their deadline.
struct worker {
  explicit worker(server_state& s) : server(s) {}

  void link(session_base* s) {
    s->next = sessions;
    if (sessions != nullptr) sessions->prev = s;
    sessions = s;
    ++session_count;
    s->waiting_first = true;
    s->older = newest_waiting;
    (newest_waiting != nullptr ? newest_waiting->newer : oldest_waiting) = s;
    newest_waiting = s;
    server.table.waiting_first.fetch_add(1, std::memory_order_relaxed);
    if (!sweeping) arm_sweep();
  }
  // The connection has sent a whole header (or is gone).
  void first_header_in(session_base* s) {
    if (!s->waiting_first) return;
    s->waiting_first = false;
    (s->older != nullptr ? s->older->newer : oldest_waiting) = s->newer;
    (s->newer != nullptr ? s->newer->older : newest_waiting) = s->older;
    s->older = s->newer = nullptr;
    server.table.waiting_first.fetch_sub(1, std::memory_order_relaxed);
  }
  // Room for a new connection: the one of this worker's that has waited longest for its first
  // header is closed. False when none waits.
  bool evict_oldest_waiting() {
    session_base* const s = oldest_waiting;
    if (s == nullptr) return false;
    first_header_in(s);
    s->evict();
    return true;
  }
  void unlink(session_base* s) {
    first_header_in(s);
    if (s->prev != nullptr) s->prev->next = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    if (sessions == s) sessions = s->next;
    --session_count;
    if (draining && session_count == 0) {
      drain_timer.cancel();
      sweep_timer.cancel();
    }
  }

  void arm_sweep() {
    sweeping = true;
    sweep_timer.expires_after(server.sweep_interval);
    sweep_timer.async_wait([this](beast::error_code ec) {
      sweeping = false;
      if (ec) return;
      const clock::time_point now = clock::now();
      const bool busy = server.table.busy();
      // Closing only cancels a connection's operation: none is destroyed during the walk.
      for (session_base* s = sessions; s != nullptr; s = s->next) {
        if (s->deadline <= now || (busy && s->busy_deadline <= now)) s->close_now();
      }
      if (session_count > 0 && !leading.finished) arm_sweep();
    });
  }

  void do_accept(listener& l);
  void on_accept(listener& l, beast::error_code ec, socket_type socket);
  void start_session(listener& l, socket_type socket);
  void open_session(listener& l, socket_type socket, std::optional<address_key> address);
  void begin_drain();

  ~worker() {
    // Sessions destroyed with the context's pending handlers leave the timers alone.
    draining = false;
  }

  server_state& server;
  session_base* sessions = nullptr;
  std::size_t session_count = 0;
  session_base* oldest_waiting = nullptr;
  session_base* newest_waiting = nullptr;
  bool draining = false;
  bool sweeping = false;
  // Declared after the list: destroying it destroys pending handlers and so the sessions,
  // which unlink themselves. Several threads may be inside it at once for a while (a leader,
  // and a thread that handed it over finishing its request), so it keeps its locks.
  net::io_context ioc{BOOST_ASIO_CONCURRENCY_HINT_SAFE};
  timer_type drain_timer{ioc};
  timer_type sweep_timer{ioc};
  std::vector<std::unique_ptr<listener>> listeners;
  // Its context as the threads lead it (thread_handover.h).
  lead_point leading{ioc};
};

}  // namespace agn::http_serving
