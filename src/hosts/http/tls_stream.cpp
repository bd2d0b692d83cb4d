#include "hosts/http/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <climits>
#include <new>

namespace agn {

namespace {

using wire = tls_stream::wire;

wire& wire_of(BIO* bio) {
  return *static_cast<wire*>(BIO_get_data(bio));
}

// Sends as much of data as the socket takes now: the count, or -1 with errno.
long send_now(int fd, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent >= 0 || errno != EINTR) return static_cast<long>(sent);
  }
}

int wire_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  wire& w = wire_of(bio);
  if (size <= 0) return 0;
  if (w.gather) {
    w.pending.append(data, static_cast<std::size_t>(size));
    return size;
  }
  // Records gathered before go first: the library writes again what a retry asked for.
  if (!w.pending.empty()) {
    BIO_set_retry_write(bio);
    return -1;
  }
  const long sent = send_now(w.fd, data, static_cast<std::size_t>(size));
  if (sent >= 0) return static_cast<int>(sent);
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
  return -1;
}

long wire_ctrl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int wire_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* wire_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "serve socket");
    if (m == nullptr || BIO_meth_set_write(m, wire_write) != 1 ||
        BIO_meth_set_ctrl(m, wire_ctrl) != 1 || BIO_meth_set_create(m, wire_create) != 1) {
      throw std::bad_alloc();
    }
    return m;
  }();
  return method;
}

boost::system::error_code library_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  return {static_cast<int>(code), boost::asio::error::get_ssl_category()};
}

}  // namespace

tls_stream::tls_stream(socket_type&& socket, boost::asio::ssl::context& context)
    : socket_(std::move(socket)) {
  wire_.fd = socket_.native_handle();
  ssl_ = SSL_new(context.native_handle());
  if (ssl_ == nullptr) throw std::bad_alloc();
  in_bio_ = BIO_new(BIO_s_mem());
  BIO* const out_bio = BIO_new(wire_method());
  if (in_bio_ == nullptr || out_bio == nullptr) {
    BIO_free(in_bio_);
    BIO_free(out_bio);
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  // An empty memory BIO asks to be read again later, rather than saying end of input.
  BIO_set_mem_eof_return(in_bio_, -1);
  BIO_set_data(out_bio, &wire_);
  SSL_set_bio(ssl_, in_bio_, out_bio);
  // The library takes all that came in at once rather than a record's header and then the
  // rest; the answer's buffer does not move between retries, but may be told to.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_accept_state(ssl_);
}

tls_stream::~tls_stream() {
  SSL_free(ssl_);  // and both BIOs; the socket closes itself
}

bool tls_stream::has_buffered() const {
  return SSL_has_pending(ssl_) == 1 || BIO_ctrl_pending(in_bio_) > 0;
}

void tls_stream::take_in(std::size_t bytes) {
  // A memory BIO takes everything (or fails for want of memory, which the next step reports
  // as a failed read).
  if (bytes > 0) BIO_write(in_bio_, in_.data(), static_cast<int>(bytes));
}

bool tls_stream::flush(boost::system::error_code& error) {
  while (!wire_.pending.empty()) {
    const long sent = send_now(wire_.fd, wire_.pending.data(), wire_.pending.size());
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      error = {errno, boost::system::system_category()};
      wire_.pending.clear();
      return true;
    }
    wire_.pending.erase(0, static_cast<std::size_t>(sent));
  }
  return true;
}

tls_stream::attempt tls_stream::try_step(step s, void* data, std::size_t size) {
  boost::system::error_code error;
  // A flight gathered before is sent whole before the library goes on, or before the step it
  // ended is reported.
  if (!flush(error)) return {outcome::want_write, 0, {}};
  if (error) return {outcome::failed, 0, error};
  if (settled_) {
    const attempt a = *settled_;
    settled_.reset();
    return a;
  }

  ERR_clear_error();
  wire_.gather = s == step::handshake || s == step::shutdown || (s == step::write && gather_write_);
  int result = 0;
  std::size_t bytes = 0;
  switch (s) {
    case step::handshake:
      result = SSL_do_handshake(ssl_);
      break;
    case step::read:
      result = SSL_read_ex(ssl_, data, size, &bytes);
      break;
    case step::write:
      result = size == 0 ? 1 : SSL_write_ex(ssl_, data, size, &bytes);
      break;
    case step::shutdown:
      result = SSL_shutdown(ssl_);
      // 0: our close_notify is out; the peer's is awaited by asking again.
      if (result == 0) result = SSL_shutdown(ssl_);
      break;
  }
  wire_.gather = false;
  if (s == step::write) gather_write_ = false;
  const int reason = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);

  const attempt a = outcome_of(reason, bytes);
  // What the step gathered goes out now. If the socket cannot take it all, the step is taken
  // up again once it can: a step the library ended is reported then, one that waits is asked
  // again (the library goes on from where it is).
  if (!flush(error)) {
    if (a.result == outcome::done || a.result == outcome::failed) settled_ = a;
    return {outcome::want_write, 0, {}};
  }
  if (error) return {outcome::failed, 0, error};
  return a;
}

tls_stream::attempt tls_stream::outcome_of(int reason, std::size_t bytes) {
  switch (reason) {
    case SSL_ERROR_NONE:
      return {outcome::done, bytes, {}};
    case SSL_ERROR_WANT_READ:
      return {outcome::want_read, 0, {}};
    case SSL_ERROR_WANT_WRITE:
      return {outcome::want_write, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return {outcome::failed, 0, boost::asio::error::eof};
    case SSL_ERROR_SYSCALL: {
      const int number = errno;
      ERR_clear_error();
      if (number != 0) return {outcome::failed, 0, {number, boost::system::system_category()}};
      return {outcome::failed, 0, boost::asio::ssl::error::stream_truncated};
    }
    default:
      return {outcome::failed, 0, library_error()};
  }
}

}  // namespace agn
