// The HTTP server's lifecycle: its listeners made, its threads started, its TLS pair read
// again, its drain and its end.
#include "hosts/http/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "hosts/common/held_threads.h"
#include "hosts/common/posix/listen_socket.h"
#include "hosts/http/server_state.h"
#include "hosts/http/thread_handover.h"
#include "hosts/http/tls_context.h"
#include "hosts/http/worker.h"

namespace agn {

using http_serving::clock;
using http_serving::listener;
using http_serving::serve_thread;
using http_serving::server_state;
using http_serving::tcp;
using http_serving::thread_control;
using http_serving::worker;
namespace beast = boost::beast;
namespace net = boost::asio;

namespace http_serving {

server_state::~server_state() = default;

void server_state::look_for_stalls() {
  for (auto& w : workers) hand_over(threads, w->leading, settings.on_stall);
}

}  // namespace http_serving

namespace {

std::string address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

}  // namespace

// Settles the addresses, the TLS pair, the workers and their sockets, and throws
// std::runtime_error when an address is missing or a socket cannot be used. No thread runs yet and
// nothing is accepted until start().
http_server::http_server(web_application& app, http_server_settings settings)
    : impl_(std::make_unique<server_state>(app, std::move(settings))) {
  const http_server_settings& s = impl_->settings;
  struct wanted {
    listen_address address;
    bool tls;
  };
  // The plain address goes in first, and each worker's listeners keep this order. port() and
  // base_address() read the front listener, so they name the plain one whenever there is one and
  // the first TLS one otherwise.
  std::vector<wanted> listens;
  if (s.listen_plain) listens.push_back({{s.host, s.port}, false});
  for (const auto& address : s.tls_listen) listens.push_back({address, true});
  if (listens.empty()) throw std::runtime_error("nothing to listen on");
  if (!s.tls_listen.empty()) {
    if (s.tls_cert.empty() || s.tls_key.empty()) {
      throw std::runtime_error("a TLS listener needs a certificate and a key");
    }
    impl_->tls_context.store(load_tls_context(s));
  }

  unsigned count = s.threads;
  // hardware_concurrency() may return 0 when the number is unknown. At least one worker has to
  // exist, because the probe below and the address getters use workers.front().
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) impl_->workers.push_back(std::make_unique<worker>(*impl_));

  // The inherited socket: every worker accepts on a duplicate of it.
  const auto adopt_listener = [this](int fd) {
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
        (bound.ss_family != AF_INET && bound.ss_family != AF_INET6)) {
      throw std::runtime_error("the inherited socket is no TCP socket");
    }
    // The acceptor has to be told the family of a socket it did not open, so it is taken from the
    // bound address; sockaddr_storage has room for either family.
    const tcp protocol = bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    for (auto& w : impl_->workers) {
      auto l = std::make_unique<listener>(w->ioc, false);
      beast::error_code ec;
      // Each acceptor owns and closes its descriptor, so each worker needs one of its own. The
      // duplicates still refer to one socket with one queue of connections, and close-on-exec
      // keeps them out of programs the process may start.
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0 || l->acceptor.assign(protocol, copy, ec)) {
        throw std::runtime_error("cannot use the inherited socket: " + ec.message());
      }
      l->port_text = std::to_string(l->acceptor.local_endpoint().port());
      // start() leaves a shared listener out when it sets non-blocking mode and taken_at_once.
      l->shared = true;
      w->listeners.push_back(std::move(l));
    }
  };

  for (const wanted& want : listens) {
    // An inherited socket stands in for the plain listener only, and s.host and s.port are then
    // not used to open one. TLS addresses always get sockets of their own.
    if (!want.tls && s.inherited_listener >= 0) {
      adopt_listener(s.inherited_listener);
      continue;
    }
    const std::string host = want.address.host == "localhost" ? "127.0.0.1" : want.address.host;
    std::uint16_t port = want.address.port;
    // The socket, as an acceptor of the worker's context.
    const auto take = [&](int fd, listener& l) {
      beast::error_code ec;
      // On success the acceptor owns fd; on failure it does not, so fd is closed here before the
      // throw.
      if (l.acceptor.assign(is_ipv6_socket(fd) ? tcp::v6() : tcp::v4(), fd, ec)) {
        ::close(fd);
        throw std::runtime_error("cannot listen on " + host + " port " + std::to_string(port) +
                                 ": " + ec.message());
      }
    };
    {
      // A probe without SO_REUSEPORT first, so that a port another process listens on is
      // refused rather than shared with it; it also picks the port for port 0.
      const std::string name = host + " port " + std::to_string(port);
      listener probe(impl_->workers.front()->ioc, want.tls);
      take(open_listen_socket(want.address, {.name = name, .v6_only = true, .listen = false}),
           probe);
      // With port 0 the system picks one, say 49731, and each worker below then asks for 49731
      // instead of getting a different port. The probe's socket closes at the end of this block,
      // before the workers bind.
      port = probe.acceptor.local_endpoint().port();
    }
    // Every worker listens on the same address and port; the kernel spreads the connections.
    const std::string name = host + " port " + std::to_string(port);
    for (auto& w : impl_->workers) {
      auto l = std::make_unique<listener>(w->ioc, want.tls);
      take(open_listen_socket({want.address.host, port},
                              {.name = name, .reuse_port = true, .v6_only = true}),
           *l);
      port = l->acceptor.local_endpoint().port();
      l->port_text = std::to_string(port);
      w->listeners.push_back(std::move(l));
    }
  }
}

// stop() returns once no worker is counted as running, but held threads are counted apart, hence
// the second wait. It lasts at most a second: a drain_timeout of 30 s gives 1 s, one of 200 ms
// gives 200 ms. closing is set under the mutex the waiters use, so none can miss it.
http_server::~http_server() {
  stop();
  thread_control& control = *impl_->threads;
  std::unique_lock lock(control.mutex);
  // A thread held in the module by a hung file read is still inside its worker's context:
  // it is given a moment, and if it is still held then, the server's state is left to it.
  const auto grace =
      std::min<clock::duration>(impl_->settings.drain_timeout, std::chrono::seconds(1));
  const bool released = control.changed.wait_for(lock, grace, [&] { return control.held == 0; });
  control.closing = true;
  control.changed.notify_all();
  lock.unlock();
  if (!released) held_threads::leave_behind(std::move(impl_));
}

// Asks the acceptor itself, so the front listener must still be open: local_endpoint() throws on a
// closed one.
std::uint16_t http_server::port() const {
  return impl_->workers.front()->listeners.front()->acceptor.local_endpoint().port();
}

std::string http_server::base_address() const {
  const auto& l = *impl_->workers.front()->listeners.front();
  return std::string(l.tls ? "https://" : "http://") + address_text(l.acceptor.local_endpoint()) +
         ":" + l.port_text;
}

// One worker is enough to ask, as all of them listen on the same ports. The port comes from the
// text stored at construction, so this does not need an open acceptor.
std::vector<std::uint16_t> http_server::tls_ports() const {
  std::vector<std::uint16_t> ports;
  for (const auto& l : impl_->workers.front()->listeners) {
    if (l->tls) ports.push_back(static_cast<std::uint16_t>(std::stoul(l->port_text)));
  }
  return ports;
}

std::vector<std::string> http_server::tls_base_addresses() const {
  std::vector<std::string> out;
  for (const auto& l : impl_->workers.front()->listeners) {
    if (l->tls)
      out.push_back("https://" + address_text(l->acceptor.local_endpoint()) + ":" + l->port_text);
  }
  return out;
}

std::size_t http_server::open_connections() const {
  return impl_->table.connections.load(std::memory_order_relaxed);
}

// handovers is read without the mutex and held under it, so the two numbers may belong to slightly
// different moments.
http_server::stall_counts http_server::stalls() const {
  stall_counts counts;
  counts.handovers = impl_->threads->handovers.load(std::memory_order_relaxed);
  std::lock_guard lock(impl_->threads->mutex);
  counts.held = impl_->threads->held;
  return counts;
}

// Works once: a second call, or one after stop(), does nothing.
void http_server::start() {
  std::lock_guard lock(impl_->control_mutex);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  thread_control& control = *impl_->threads;
  for (auto& w : impl_->workers) {
    for (auto& l : w->listeners) {
      beast::error_code ec;
      if (!l->shared && !l->tls) {
        l->acceptor.non_blocking(true, ec);
        l->taken_at_once = !ec;
      }
      // The accept is queued before the worker's thread exists, so its context already has work
      // when the thread gets there.
      w->do_accept(*l);
    }
    {
      std::lock_guard lock(control.mutex);
      // Counted before the thread is created, not by the thread itself; otherwise stop() could see
      // zero while a new thread had yet to begin. The threads are detached, so this count takes
      // the place of a join.
      ++control.workers_running;
    }
    std::thread(serve_thread, impl_->threads, &w->leading).detach();
  }
  impl_->stalls.start();
}

// The new pair is loaded whole before it replaces the current one, so a failed load leaves that in
// use and gives false. on_reload runs either way, and without TLS listeners the result is true.
bool http_server::reload(std::ostream& err) {
  bool taken = true;
  const http_server_settings& s = impl_->settings;
  if (!s.tls_listen.empty()) {
    try {
      impl_->tls_context.store(load_tls_context(s));
    } catch (const std::exception& e) {
      err << "agngener: keeping the TLS certificate in use: " << e.what() << std::endl;
      taken = false;
    }
  }
  if (s.on_reload) s.on_reload();
  return taken;
}

// control_mutex is held to the end, so a second caller waits until the first has finished and then
// returns at once.
void http_server::stop() {
  std::lock_guard lock(impl_->control_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->stopping = true;
  for (auto& w : impl_->workers) {
    if (impl_->started) {
      // Posted so that the drain runs in the worker's own context, not on the calling thread.
      net::post(w->ioc, [raw = w.get()] { raw->begin_drain(); });
    } else {
      // Without start() no thread would run a posted handler, so the acceptors are closed
      // directly. The wait below then passes at once, as no worker was counted.
      for (auto& l : w->listeners) {
        beast::error_code ignored;
        l->acceptor.close(ignored);
      }
    }
  }
  thread_control& control = *impl_->threads;
  std::unique_lock running(control.mutex);
  control.changed.wait(running, [&] { return control.workers_running == 0; });
  running.unlock();
  impl_->stalls.stop();
}

}  // namespace agn
