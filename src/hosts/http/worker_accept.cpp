// How a worker takes connections: accepts them a batch at a time, gives each its place in the
// connection table or closes it, and at stop takes what is queued and drains.
#include <cerrno>
#include <utility>

#include "hosts/common/request_mapping.h"
#include "hosts/http/session.h"
#include "hosts/http/worker.h"

namespace agn::http_serving {

namespace {

// Connections accepted at most for one readiness of a listener (see worker::on_accept).
constexpr std::size_t accept_batch = 64;

// An accept that failed for want of descriptors or memory: it fails again at once until some
// are given back.
bool out_of_resources(const beast::error_code& ec) {
  // The accept's errors are the system's errno values.
  const int code = ec.value();
  return code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOBUFS;
}

}  // namespace

void worker::do_accept(listener& l) {
  l.acceptor.async_accept([this, &l](beast::error_code ec, socket_type socket) {
    on_accept(l, ec, std::move(socket));
  });
}

void worker::on_accept(listener& l, beast::error_code ec, socket_type socket) {
  if (ec == net::error::operation_aborted) return;
  if (!ec) {
    start_session(l, std::move(socket));
    // The connections queued behind this one are taken now, a batch at a time. One accept
    // a turn would put each behind every answer the worker has to write, and a burst of
    // new clients would wait whole turns for each connection ahead of it.
    for (std::size_t taken = 1; taken < accept_batch && l.taken_at_once; ++taken) {
      if (server.stopping || !l.acceptor.is_open()) return;
      socket_type next(ioc);
      l.acceptor.accept(next, ec);
      if (ec) break;
      start_session(l, std::move(next));
    }
    if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
  }
  if (server.stopping || !l.acceptor.is_open()) return;
  if (ec) {
    if (!out_of_resources(ec)) return do_accept(l);  // a connection gone before it was taken
    // Accepting again would fail at once: wait for descriptors to be given back.
    l.pause.expires_after(server.settings.accept_pause);
    l.pause.async_wait([this, &l](beast::error_code wait_error) {
      if (!wait_error && !server.stopping) do_accept(l);
    });
    return;
  }
  do_accept(l);
}

void worker::start_session(listener& l, socket_type socket) {
  beast::error_code ec;
  // Sent at once: see the header.
  socket.set_option(tcp::no_delay(true), ec);
  std::optional<address_key> address;
  if (server.settings.max_connections_per_address != 0) {
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string() : remote.address().to_string();
    if (!ec && !server.policy.trusts(peer)) {
      address = share_network(peer, server.settings.ipv6_share_prefix);
    }
  }
  if (address && !server.table.take_address(*address)) {
    socket.close(ec);
    return;
  }
  const bool full = server.table.connections.fetch_add(1) >= server.table.max_connections;
  if ((full || server.table.waiting_first.load(std::memory_order_relaxed) >=
                   server.table.max_waiting_first) &&
      !evict_oldest_waiting() && full) {
    server.table.connections.fetch_sub(1);
    if (address) server.table.give_address(*address);
    socket.close(ec);
    return;
  }
  open_session(l, std::move(socket), address);
}

void worker::open_session(listener& l, socket_type socket, std::optional<address_key> address) {
  if (l.tls) {
    // A handshake's state is what a connection costs most: their number is bounded.
    if (server.table.handshakes.fetch_add(1) >= server.table.max_handshakes) {
      server.table.handshakes.fetch_sub(1);
      if (address) server.table.give_address(*address);
      server.table.connections.fetch_sub(1);
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    session<true>::start(std::make_unique<session<true>>(std::move(socket), *this, l,
                                                         server.tls_context.load(), address));
  } else {
    session<false>::start(
        std::make_unique<session<false>>(std::move(socket), *this, l, nullptr, address));
  }
}

void worker::begin_drain() {
  draining = true;
  for (auto& l : listeners) {
    // Connections already queued on the listener are taken: their requests may be there.
    beast::error_code ec;
    l->acceptor.non_blocking(true, ec);
    for (std::size_t i = 0; i < server.table.max_connections && !ec; ++i) {
      socket_type socket(ioc);
      l->acceptor.accept(socket, ec);
      if (!ec) start_session(*l, std::move(socket));
    }
    l->acceptor.close(ec);
    l->pause.cancel();
  }
  for (session_base* s = sessions; s != nullptr; s = s->next) s->on_stop();
  if (session_count == 0) {
    sweep_timer.cancel();
    return;
  }
  drain_timer.expires_after(server.settings.drain_timeout);
  drain_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    for (session_base* s = sessions; s != nullptr; s = s->next) s->close_now();
    // A request still held in the module keeps its session until the module returns; the
    // leader does not wait for it.
    leading.finished = true;
    sweep_timer.cancel();
  });
}

}  // namespace agn::http_serving
