#include "hosts/http/session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <ctime>
#include <utility>

#include "hosts/http/request_policy.h"
#include "hosts/http/thread_handover.h"

namespace agn::http_serving {

namespace http = boost::beast::http;

template <bool tls>
session<tls>::session(socket_type&& socket, worker& w, const listener& l,
                      std::shared_ptr<ssl::context> ctx, std::optional<address_key> address)
    : address_(address),
      worker_(w),
      server_(w.server),
      listener_(l),
      context_(std::move(ctx)),
      stream_(make_stream(std::move(socket), context_.get())),
      front_(server_.limits) {
  beast::error_code ec;
  const tcp::endpoint remote = lowest().remote_endpoint(ec);
  if (!ec) remote_address_ = remote.address().to_string();
  trusted_ = server_.policy.trusts(remote_address_);
  if constexpr (tls) {
    if (server_.settings.hsts_seconds) {
      wire_.strict_transport = "max-age=" + std::to_string(*server_.settings.hsts_seconds);
    }
  } else {
    lowest().non_blocking(true, ec);
    write_at_once_ = !ec;
  }
  worker_.link(this);
}

template <bool tls>
session<tls>::~session() {
  if constexpr (tls) {
    // Most clients close without a close_notify, and the library drops from the cache the
    // session of a connection freed unshut, so that no session would ever resume. A session
    // that ended on a fatal alert has been dropped already.
    SSL_set_shutdown(stream_.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  if (handshaking_) server_.table.handshakes.fetch_sub(1);
  give_place();
  worker_.unlink(this);
}

template <bool tls>
void session<tls>::evict() {
  close_now();
  give_place();
}

template <bool tls>
void session<tls>::start(owner self) {
  session& s = *self;
  s.started_ = clock::now();
  s.await_header(s.started_);
  s.phase_ = phase::reading;
  if constexpr (tls) {
    s.handshaking_ = true;
    s.stream_.async_handshake(ssl::stream_base::server,
                              [self = std::move(self)](beast::error_code ec) mutable {
                                session& s = *self;
                                s.on_handshake(std::move(self), ec);
                              });
  } else {
    if (s.server_.stopping && !s.more_arrived()) return s.close_now();
    // A header already there is read and taken now, in the accept's turn: the worker may
    // accept a batch of further connections before this one's read comes round, and while
    // the table is full each of them closes the connection that has waited longest for its
    // header. It is answered in a turn of its own, as after any read (a request held in the
    // module may hand the worker over, which only a handler's end may follow).
    if (s.write_at_once_) {
      beast::error_code ec;
      const std::size_t got = s.stream_.read_some(s.buffer_.prepare(read_size), ec);
      if (ec == net::error::would_block) return s.do_read(std::move(self));
      if (ec) return s.close_now();
      s.buffer_.commit(got);
      s.last_read_ = clock::now();
      const auto data = s.buffer_.cdata();
      s.buffer_.consume(
          s.front_.feed(std::string_view(static_cast<const char*>(data.data()), data.size())));
      if (s.front_.has_header()) s.worker_.first_header_in(&s);
      return net::post(s.worker_.ioc, [self = std::move(self)]() mutable {
        session& t = *self;
        t.process(std::move(self));
      });
    }
    s.do_read(std::move(self));
  }
}

template <bool tls>
void session<tls>::on_stop() {
  if (phase_ == phase::waiting && !more_arrived()) close_now();
}

template <bool tls>
void session<tls>::close_now() {
  phase_ = phase::closing;
  deadline = clock::time_point::max();
  busy_deadline = clock::time_point::max();
  beast::error_code ignored;
  lowest().shutdown(tcp::socket::shutdown_both, ignored);
  lowest().close(ignored);
}

template <bool tls>
void session<tls>::await_header(clock::time_point since) {
  deadline = since + server_.settings.header_timeout;
  busy_deadline = since + server_.busy_header_time;
}

template <bool tls>
auto session<tls>::make_stream(socket_type&& socket, ssl::context* context) -> stream_type {
  if constexpr (tls) {
    return stream_type(std::move(socket), *context);
  } else {
    (void)context;
    return stream_type(std::move(socket));
  }
}

template <bool tls>
void session<tls>::give_place() {
  if (!placed_) return;
  placed_ = false;
  if (address_) server_.table.give_address(*address_);
  server_.table.connections.fetch_sub(1);
}

template <bool tls>
socket_type& session<tls>::lowest() {
  if constexpr (tls) {
    return stream_.next_layer();
  } else {
    return stream_;
  }
}

template <bool tls>
bool session<tls>::more_arrived() {
  if (buffer_.size() > 0) return true;
  if constexpr (tls) {
    if (stream_.has_buffered()) return true;
  }
  beast::error_code ec;
  return lowest().available(ec) > 0 && !ec;
}

template <bool tls>
void session<tls>::on_handshake(owner self, beast::error_code ec) {
  handshaking_ = false;
  server_.table.handshakes.fetch_sub(1);
  if (ec) return close_now();
  // The client's last flight (its Finished) is acknowledged now. Nothing else goes back to it
  // before the answer, and a client that sends its request in a write of its own holds it
  // until that acknowledgement (Nagle), which the kernel delays by 40 ms: the first answer of
  // every TLS 1.3 connection, and of every resumed TLS 1.2 one, waited so.
  const int now = 1;
  ::setsockopt(lowest().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &now, sizeof now);
  if constexpr (tls) {  // a plain connection has no handshake
    ticket_due_ = SSL_version(stream_.native_handle()) == TLS1_3_VERSION;
  }
  if (server_.stopping && !more_arrived()) return close_now();
  do_read(std::move(self));
}

template <bool tls>
void session<tls>::do_read(owner self) {
  stream_.async_read_some(buffer_.prepare(read_size), then<&session::on_read>{std::move(self)});
}

template <bool tls>
void session<tls>::on_read(owner self, beast::error_code ec, std::size_t bytes) {
  if (ec) return close_now();
  buffer_.commit(bytes);
  last_read_ = clock::now();
  if (phase_ == phase::waiting) {
    // The next request's first bytes: its header deadline runs from here.
    phase_ = phase::reading;
    started_ = last_read_;
    await_header(last_read_);
  }
  process(std::move(self));
}

template <bool tls>
void session<tls>::process(owner self) {
  const auto data = buffer_.cdata();
  const std::size_t used =
      front_.feed(std::string_view(static_cast<const char*>(data.data()), data.size()));
  buffer_.consume(used);
  if (waiting_first && front_.has_header()) worker_.first_header_in(this);
  switch (front_.current()) {
    case request_front::state::header:
      return do_read(std::move(self));
    case request_front::state::body:
      if (!body_begun_) {
        body_begun_ = true;
        await_header(last_read_);
        if (front_.expects_continue() && buffer_.size() == 0) {
          return send_continue(std::move(self));
        }
      }
      return do_read(std::move(self));
    case request_front::state::complete:
      return serve_request(std::move(self));
    case request_front::state::refused:
      return send_refusal(std::move(self), front_.refusal());
  }
}

template <bool tls>
void session<tls>::send_continue(owner self) {
  static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  net::async_write(stream_, net::buffer(go_on.data(), go_on.size()),
                   then<&session::on_continue_sent>{std::move(self)});
}

template <bool tls>
void session<tls>::on_continue_sent(owner self, beast::error_code ec, std::size_t) {
  if (ec) return close_now();
  do_read(std::move(self));
}

template <bool tls>
void session<tls>::serve_request(owner self) {
  phase_ = phase::busy;
  const front_request& req = front_.request();
  request_fields fields{
      .method = req.method_string(), .target = req.target(), .host = req[http::field::host]};
  if (trusted_) {
    fields.forwarded = req["Forwarded"];
    fields.x_forwarded_host = req["X-Forwarded-Host"];
    fields.x_forwarded_port = req["X-Forwarded-Port"];
  }
  module_ = server_.policy.route(fields, listener_.port_text, trusted_, routed_, answer_);
  if (module_) {
    // The module may read files, and a file on a hung share holds it: past handover_after
    // this thread's other connections go on on another thread, and this one posts the
    // answer back when the module returns.
    deadline = clock::time_point::max();
    enter_module();
    answer_request(server_.app, routed_, answer_);
    if (!leave_module()) return hand_back(std::move(self));
  }
  finish_answer(std::move(self));
}

template <bool tls>
void session<tls>::hand_back(owner self) {
  if (const auto& hook = server_.settings.on_stall) {
    try {
      const auto held =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started_);
      hook("a held request left the module after " + std::to_string(held.count()) +
           " ms: " + std::string(front_.request().target()));
    } catch (...) {
    }
  }
  net::post(worker_.ioc, [self = std::move(self)]() mutable {
    session& s = *self;
    // The answer's time to be written runs from when it was made.
    s.last_read_ = clock::now();
    s.finish_answer(std::move(self));
  });
}

template class session<false>;
template class session<true>;

}  // namespace agn::http_serving
