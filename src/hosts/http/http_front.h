// The front of the embedded HTTP server without the sockets: bytes in, a validated request
// (or the status that refuses it) out. The server feeds it what it reads; the fuzzer feeds it
// raw input. One object per connection, restarted for each request.
//
// Limits: the request line (method, target, version) may take request_line_limit bytes and
// the header fields header_fields_limit bytes; a longer request line is refused 414, longer
// fields (a single one too) 431. A body larger than body_limit is refused 413; a body within
// it is parsed (chunked or by Content-Length) and thrown away.
//
// Framing that two parsers could read differently is refused 400 (RFC 9112, 6.1 and 6.3): a
// Transfer-Encoding that is no well-formed list of codings ending in "chunked" once, one sent
// with Content-Length, and any malformed chunk. A well-formed list that the parser would not
// frame as chunked (parameters on an earlier coding) is refused 501: a Transfer-Encoding is
// taken only when the parser reads the body as chunked. Every refusal ends the connection. A
// chunked body's trailer fields are dropped: only the header's fields were checked.
//
// The request line: one empty line before it is ignored; HTTP/1.2 to 1.9 are read as 1.1,
// and any other major version (HTTP/2's preface too) is refused 505. The Host field must be
// a uri-host [":" port] (host_field.h): 400 otherwise.
#pragma once

#include <array>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agn {

struct front_limits {
  std::size_t request_line_limit = 8 * 1024;
  std::size_t header_fields_limit = 16 * 1024;
  std::uint64_t body_limit = 1024 * 1024;
};

// A body that is counted against the parser's body limit and thrown away: the module never
// reads a body, and keeping it would cost up to the limit per connection.
struct discard_body {
  struct value_type {};

  class reader {
   public:
    template <bool is_request, class Fields>
    reader(boost::beast::http::header<is_request, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

// The header's fields are kept in the front's own arena (see below).
using front_allocator = std::pmr::polymorphic_allocator<char>;
using front_request =
    boost::beast::http::request<discard_body, boost::beast::http::basic_fields<front_allocator>>;

class http_request_parser {
 public:
  enum class state {
    header,    // waiting for (more of) the header; nothing of this request may have come yet
    body,      // the header is taken and valid; waiting for (more of) the body
    complete,  // the whole request is taken: answer it
    refused,   // answer refusal() and close
  };

  explicit http_request_parser(const front_limits& limits);
  http_request_parser(const http_request_parser&) = delete;
  http_request_parser& operator=(const http_request_parser&) = delete;

  // Forgets the last request and waits for the next one.
  void restart();

  // Takes what it can from the start of bytes (everything received and not yet taken) and
  // returns how many bytes it took. In state header, bytes must hold all of the header
  // received so far: it takes nothing until the header is whole.
  std::size_t feed(std::string_view bytes);

  state current() const { return state_; }
  int refusal() const { return refusal_; }
  // Whether the header is taken (the request line can be logged).
  bool has_header() const { return state_ == state::body || state_ == state::complete; }
  const front_request& request() const { return parser_->get(); }
  // The header asks for "100 Continue" before the body is sent.
  bool expects_continue() const;
  // "GET /x HTTP/1.1" once the header is taken, else empty.
  std::string request_line() const;

 private:
  void refuse(int status);
  bool header_valid();
  void drop_trailer();
  void renew_parser();
  bool read_version(std::string_view bytes);

  front_limits limits_;
  // Where the parser keeps the request line and the fields: a block inside the front that
  // most headers fit in (a larger one goes on in blocks from the heap), emptied at each
  // restart, so that a request's header costs no allocation.
  std::array<std::byte, 2048> arena_block_;
  std::pmr::monotonic_buffer_resource arena_{arena_block_.data(), arena_block_.size()};
  std::optional<boost::beast::http::parser<true, discard_body, front_allocator>> parser_;
  state state_ = state::header;
  int refusal_ = 0;
  std::size_t header_bytes_ = 0;  // of this request's header, taken so far
  std::size_t line_bytes_ = 0;    // of its request line with the line end, once seen
  bool blank_looked_ = false;     // the first bytes were looked at for an empty line
  std::size_t minor_at_ = 0;      // where a minor version past 1 is, to be read as 1
  // A chunked request's header fields, as they were before any trailer.
  std::vector<std::pair<std::string, std::string>> header_fields_;
};

}  // namespace agn
