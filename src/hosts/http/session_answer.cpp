// A connection's answer: framed by the request policy, written in one gathered write (at once
// when the socket takes it), logged and reported; then the connection waits for the next
// request or lingers and closes.
#include <algorithm>
#include <array>
#include <boost/asio/defer.hpp>
#include <boost/asio/write.hpp>
#include <ctime>
#include <utility>

#include "hosts/http/request_policy.h"
#include "hosts/http/session.h"

namespace agn::http_serving {

namespace http = boost::beast::http;

namespace {

// How long a closing connection keeps reading what the client still sends, so that the
// client reads the answer before the close resets the connection.
constexpr std::chrono::seconds linger_time{2};
constexpr std::size_t linger_bytes = 4 * 1024 * 1024;

// The Date header's value, made again once a second on each thread.
const std::string& current_date() {
  thread_local std::time_t made = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != made) {
    made = now;
    text = http_date(now);
  }
  return text;
}

}  // namespace

template <bool tls>
void session<tls>::finish_answer(owner self) {
  const front_request& req = front_.request();
  const request_fields fields{
      .method = req.method_string(), .version = req.version(), .keep_alive = req.keep_alive()};
  // At stop, a request that has arrived behind this one is still answered.
  const bool closing = server_.stopping && !more_arrived();
  keep_alive_ = request_policy::frame(fields, routed_, closing, wire_);
  wire_.date = current_date();
  send(std::move(self));
}

template <bool tls>
void session<tls>::send_refusal(owner self, int status) {
  phase_ = phase::busy;
  keep_alive_ = false;
  module_ = false;
  answer_ = host_page(status);
  wire_.date = current_date();
  wire_.connection = "close";
  wire_.with_body = true;
  send(std::move(self));
}

template <bool tls>
void session<tls>::send(owner self) {
  const std::string_view head = head_.write(answer_, wire_);
  body_bytes_ = wire_.with_body ? answer_.body.size() : 0;
  log();
  std::array<net::const_buffer, 2> buffers{net::buffer(head.data(), head.size()),
                                           net::buffer(answer_.body.data(), body_bytes_)};
  // The answer follows the request's last bytes at once: its time to be written runs from
  // them.
  deadline = last_read_ + server_.write_time;
  busy_deadline = clock::time_point::max();
  if constexpr (tls) {
    // Asked for here, after the request's last read, so that the ticket goes out with the
    // answer's records rather than on the next read.
    if (ticket_due_) {
      ticket_due_ = false;
      SSL_new_session_ticket(stream_.native_handle());
      stream_.gather_next_write();
    }
  } else if (write_at_once_ && buffer_.size() == 0) {
    // Most answers fit in the socket's send buffer: one non-blocking send, and the reactor
    // only for what is left. (With a pipelined request waiting, the write goes through the
    // reactor, so that its answer does not start inside this one's handler.)
    beast::error_code ec;
    const std::size_t sent = stream_.write_some(buffers, ec);
    if (ec != net::error::would_block) {
      if (ec || sent == head.size() + body_bytes_) return on_write(std::move(self), ec, sent);
      std::size_t skip = sent;
      for (net::const_buffer& part : buffers) {
        const std::size_t n = std::min(skip, part.size());
        part += n;
        skip -= n;
      }
    }
  }
  net::async_write(stream_, buffers, then<&session::on_write>{std::move(self)});
}

template <bool tls>
void session<tls>::log() {
  access_log* const log = server_.settings.log;
  if (log == nullptr) return;
  access_entry entry;
  entry.remote_address = remote_address_;
  entry.when = std::time(nullptr);
  entry.request_line = front_.request_line();
  entry.status = answer_.status;
  entry.body_bytes = body_bytes_;
  if (front_.has_header()) {
    const auto& req = front_.request();
    entry.referer = std::string(req[http::field::referer]);
    entry.user_agent = std::string(req[http::field::user_agent]);
  }
  log->write(entry);
}

template <bool tls>
void session<tls>::report(clock::time_point now) {
  const auto& hook = server_.settings.on_request;
  if (!hook) return;
  request_record record;
  if (front_.has_header()) {
    record.method = front_.request().method_string();
    record.target = front_.request().target();
  }
  record.remote_address = remote_address_;
  record.status = answer_.status;
  record.body_bytes = body_bytes_;
  record.duration = now - started_;
  record.module = module_;
  record.tls = tls;
  record.answer = module_ ? &answer_ : nullptr;
  hook(record);
}

template <bool tls>
void session<tls>::on_write(owner self, beast::error_code ec, std::size_t) {
  if (ec) return close_now();
  const clock::time_point now = clock::now();
  report(now);
  if (!keep_alive_) return linger(std::move(self), now);
  front_.restart();
  body_begun_ = false;
  if (buffer_.size() > 0) {  // a pipelined request is already here
    phase_ = phase::reading;
    started_ = now;
    last_read_ = now;
    await_header(now);
    return process(std::move(self));
  }
  if (server_.stopping && !more_arrived()) return close_now();
  phase_ = phase::waiting;
  deadline = now + server_.settings.idle_timeout;
  busy_deadline = now + server_.busy_idle_time;
  // The next request's read tries the socket at once, and just after an answer the client
  // has had no time to send it: the try would find nothing, and the bytes would be read
  // again once the reactor reports them, two system calls for one request. So the read
  // waits behind the worker's other ready work: while the worker is busy, the request is
  // there by then and one read takes it; while it is idle, the read goes first all the same.
  net::defer(worker_.ioc, [self = std::move(self)]() mutable {
    session& s = *self;
    s.do_read(std::move(self));
  });
}

template <bool tls>
void session<tls>::linger(owner self, clock::time_point now) {
  phase_ = phase::closing;
  deadline = now + linger_time;
  busy_deadline = clock::time_point::max();
  if constexpr (tls) {
    stream_.async_shutdown([self = std::move(self)](beast::error_code) { self->close_now(); });
  } else {
    beast::error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_send, ignored);
    do_drain(std::move(self));
  }
}

template <bool tls>
void session<tls>::do_drain(owner self) {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(read_size), then<&session::on_drain>{std::move(self)});
}

template <bool tls>
void session<tls>::on_drain(owner self, beast::error_code ec, std::size_t bytes) {
  drained_ += bytes;
  if (ec || drained_ > linger_bytes) return close_now();
  do_drain(std::move(self));
}

// The members above for both kinds of connection; session.cpp instantiates the others.
template void session<false>::finish_answer(owner);
template void session<false>::send_refusal(owner, int);
template void session<false>::send(owner);
template void session<false>::log();
template void session<false>::report(clock::time_point);
template void session<false>::on_write(owner, beast::error_code, std::size_t);
template void session<false>::linger(owner, clock::time_point);
template void session<false>::do_drain(owner);
template void session<false>::on_drain(owner, beast::error_code, std::size_t);
template void session<true>::finish_answer(owner);
template void session<true>::send_refusal(owner, int);
template void session<true>::send(owner);
template void session<true>::log();
template void session<true>::report(clock::time_point);
template void session<true>::on_write(owner, beast::error_code, std::size_t);
template void session<true>::linger(owner, clock::time_point);
template void session<true>::do_drain(owner);
template void session<true>::on_drain(owner, beast::error_code, std::size_t);

}  // namespace agn::http_serving
