// A TLS connection over serve's TCP socket. What comes in is read by the socket's own
// asynchronous reads (which know when the socket is drained, so no read is tried in vain) and
// handed to the library in memory; what goes out the library writes straight to the socket,
// records sealed in its own buffer and sent from there.
//
// Why not a stream with a BIO pair in between: that keeps four record-sized buffers per
// connection (about 68 KiB, busy or idle) and copies every record out twice more on its way,
// which at hundreds of kept connections costs more in cache misses than the cipher does.
// Here the library's buffers are given back while a connection waits
// (SSL_MODE_RELEASE_BUFFERS); a connection keeps a small read buffer and what the library
// has not taken yet. An answer is put together once (head and body, so that they go out as
// one record in one send) before it is sealed. The handshake's records (and the shutdown's)
// are gathered and sent together, one send per flight.
//
// One operation at a time, as a session runs them: the handshake, a read, a write or the
// shutdown. Each completes once, on the connection's io_context, never inside the call that
// starts it. Handlers take (error_code) for the handshake and the shutdown, (error_code,
// bytes) for reads and writes. A read of a connection that the peer closed with close_notify
// completes with net::error::eof; one the peer dropped, with an error too (a session closes on
// any error alike).
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace agn {

class tls_stream {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  using socket_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;

  tls_stream(socket_type&& socket, boost::asio::ssl::context& context);
  tls_stream(const tls_stream&) = delete;
  tls_stream(tls_stream&&) = delete;  // made in place: pending operations refer to it
  tls_stream& operator=(const tls_stream&) = delete;
  tls_stream& operator=(tls_stream&&) = delete;
  ~tls_stream();

  SSL* native_handle() { return ssl_; }
  socket_type& next_layer() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  // Bytes that came in and that no read has given out yet (decrypted or not).
  bool has_buffered() const;

  // The next write's records (a session ticket asked for, then the answer) go out in one
  // send.
  void gather_next_write() { gather_write_ = true; }

  template <class Handler>
  void async_handshake(boost::asio::ssl::stream_base::handshake_type, Handler&& handler) {
    run(step::handshake, nullptr, 0,
        [h = std::forward<Handler>(handler)](boost::system::error_code ec, std::size_t) mutable {
          h(ec);
        });
  }

  template <class MutableBufferSequence, class Handler>
  void async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
    const boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
    run(step::read, first.data(), first.size(), std::forward<Handler>(handler));
  }

  // Writes all of buffers or fails; the handler's count is then their whole size.
  template <class ConstBufferSequence, class Handler>
  void async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    out_.clear();
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer b = *it;
      out_.append(static_cast<const char*>(b.data()), b.size());
    }
    run(step::write, out_.data(), out_.size(), std::forward<Handler>(handler));
  }

  // Sends close_notify, then waits for the peer's (or its close, or an error).
  template <class Handler>
  void async_shutdown(Handler&& handler) {
    run(step::shutdown, nullptr, 0,
        [h = std::forward<Handler>(handler)](boost::system::error_code ec, std::size_t) mutable {
          h(ec);
        });
  }

  // The socket's side of the library's output (its BIO's state).
  struct wire {
    int fd = -1;
    bool gather = false;  // records are kept in pending instead of sent
    std::string pending;  // gathered records not sent yet
  };

 private:
  enum class step { handshake, read, write, shutdown };
  enum class outcome { done, want_read, want_write, failed };
  struct attempt {
    outcome result;
    std::size_t bytes = 0;
    boost::system::error_code error;
  };

  // Sends what was gathered; false while some of it waits for the socket.
  bool flush(boost::system::error_code& error);
  // One call into the library for the step, and what it asks for next.
  attempt try_step(step s, void* data, std::size_t size);
  // What the library's answer to a step (SSL_get_error's reason) means.
  attempt outcome_of(int reason, std::size_t bytes);
  // Hands bytes read from the socket to the library.
  void take_in(std::size_t bytes);

  // starting: called by an initiating function, whose caller must not see the handler run
  // inside it; else called from an operation's handler on the context, where it runs at once.
  template <class Handler>
  void run(step s, void* data, std::size_t size, Handler&& handler, bool starting = true) {
    const attempt a = try_step(s, data, size);
    switch (a.result) {
      case outcome::done:
      case outcome::failed:
        if (!starting) return handler(a.error, a.bytes);
        boost::asio::post(socket_.get_executor(), [h = std::forward<Handler>(handler),
                                                   a]() mutable { h(a.error, a.bytes); });
        return;
      case outcome::want_read:
        socket_.async_read_some(boost::asio::buffer(in_),
                                [this, s, data, size, h = std::forward<Handler>(handler)](
                                    boost::system::error_code ec, std::size_t bytes) mutable {
                                  if (ec) return h(ec, std::size_t{0});
                                  take_in(bytes);
                                  run(s, data, size, std::move(h), false);
                                });
        return;
      case outcome::want_write:
        socket_.async_wait(socket_type::wait_write,
                           [this, s, data, size, h = std::forward<Handler>(handler)](
                               boost::system::error_code ec) mutable {
                             if (ec) return h(ec, std::size_t{0});
                             run(s, data, size, std::move(h), false);
                           });
        return;
    }
  }

  socket_type socket_;
  SSL* ssl_ = nullptr;
  BIO* in_bio_ = nullptr;  // what came in, for the library (owned by ssl_)
  wire wire_;              // what goes out (the BIO that sends it is owned by ssl_)
  std::string out_;        // the answer being written, head and body together
  bool gather_write_ = false;
  std::optional<attempt> settled_;  // a step ended while its records wait to be sent
  std::array<char, 4096> in_{};
};

}  // namespace agn
