// One connection of the HTTP server, plain or TLS, from its accept to its close: it reads
// requests through the request front, answers them through the request policy and the module,
// and keeps its deadlines for its worker's sweep (http_server.h says the rules). Its reading
// and routing are in session.cpp, its answer and close in session_answer.cpp.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "hosts/common/answer_writer.h"
#include "hosts/common/request_mapping.h"
#include "hosts/http/request_front.h"
#include "hosts/http/tls_stream.h"
#include "hosts/http/worker.h"
#include "shell/application.h"

namespace agn::http_serving {

namespace ssl = boost::asio::ssl;

// What one read of a connection takes at most.
constexpr std::size_t read_size = 8 * 1024;

// One connection. It has at most one operation outstanding at any time, and that operation's
// handler owns it: a step that starts no further operation ends the connection.
template <bool tls>
class session final : public session_base {
  using stream_type = std::conditional_t<tls, tls_stream, socket_type>;
  using owner = std::unique_ptr<session>;

 public:
  session(socket_type&& socket, worker& w, const listener& l, std::shared_ptr<ssl::context> ctx,
          std::optional<address_key> address);

  ~session() override;

  void evict() override;

  static void start(owner self);

  // At stop: a connection waiting for a request that has not arrived closes; any other goes
  // on, and closes after its answer when no further request has arrived.
  void on_stop() override;

  void close_now() override;

 private:
  enum class phase { waiting, reading, busy, closing };

  // The client is to send a header (or a body) from since on.
  void await_header(clock::time_point since);

  static stream_type make_stream(socket_type&& socket, ssl::context* context);

  // Its places in the table and in the per-address share (the descriptor is closed by then).
  void give_place();

  socket_type& lowest();

  // The handler of an operation that completes with (error, bytes): it hands the connection
  // on to the step.
  template <void (session::*step)(owner, beast::error_code, std::size_t)>
  struct then {
    owner self;
    void operator()(beast::error_code ec, std::size_t bytes) {
      session& s = *self;
      (s.*step)(std::move(self), ec, bytes);
    }
  };

  // Bytes of a further request are here already (in the buffer, the TLS layer or the socket).
  bool more_arrived();

  void on_handshake(owner self, beast::error_code ec);

  void do_read(owner self);

  void on_read(owner self, beast::error_code ec, std::size_t bytes);

  void process(owner self);

  void send_continue(owner self);

  void on_continue_sent(owner self, beast::error_code ec, std::size_t);

  // A whole request, answered with the demo index, a site file or the module.
  void serve_request(owner self);

  // Runs on the held thread, which no longer leads the worker: it reads the request and
  // posts the rest to the leader, touching nothing that a drain closing the connection
  // meanwhile touches.
  void hand_back(owner self);

  void finish_answer(owner self);

  // A refused request: answered with "Connection: close", then the connection lingers and
  // closes.
  void send_refusal(owner self, int status);

  void send(owner self);

  // Written before the answer goes out, so that a client that has its answer finds the line.
  void log();

  void report(clock::time_point now);

  void on_write(owner self, beast::error_code ec, std::size_t);

  void linger(owner self, clock::time_point now);

  void do_drain(owner self);

  void on_drain(owner self, beast::error_code ec, std::size_t bytes);

  const std::optional<address_key> address_;  // counted in the per-address table
  worker& worker_;
  server_state& server_;
  const listener& listener_;
  std::shared_ptr<ssl::context> context_;  // the TLS pair this connection began with
  stream_type stream_;
  beast::flat_buffer buffer_;
  request_front front_;
  // Kept from one request to the next, so that their buffers are reused.
  routed_request routed_;
  http_answer answer_;
  wire_options wire_;
  answer_head_writer head_;
  std::string remote_address_;
  clock::time_point started_;    // the current request's first byte
  clock::time_point last_read_;  // the last read's completion
  std::uint64_t body_bytes_ = 0;
  std::size_t drained_ = 0;
  phase phase_ = phase::reading;
  bool trusted_ = false;
  bool keep_alive_ = false;
  bool body_begun_ = false;
  bool module_ = false;
  bool handshaking_ = false;    // counted in the server's handshakes
  bool ticket_due_ = false;     // a TLS 1.3 session whose ticket is to go with the next answer
  bool write_at_once_ = false;  // the socket does not block: an answer is first sent at once
  bool placed_ = true;          // counted in the table (and the per-address share)
};

extern template class session<false>;
extern template class session<true>;

}  // namespace agn::http_serving
