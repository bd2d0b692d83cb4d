// The request front of the embedded HTTP server, without the sockets: bytes in, a validated request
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
//
// Also refused 400: CONNECT (no tunnel is opened here), a request target with a byte outside
// visible ASCII, a CR or an LF outside a CRLF in the header, and a header line that starts
// with a blank (an obs-folded field line, in any field).
#pragma once

#include <array>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace agn {

struct front_limits {
  std::size_t request_line_limit = 8 * 1024;
  std::size_t header_fields_limit = 16 * 1024;
  std::uint64_t body_limit = 1024 * 1024;
};

// A request's header as the front keeps it: the request line's parts and the header's fields
// in the order they came (a chunked body's trailer is not among them). Its text lives in the
// front's arena until the front restarts.
class front_request {
 public:
  struct field_line {
    boost::beast::http::field name;  // field::unknown for a name the parser does not know
    std::string_view name_string;    // as sent
    std::string_view value;
  };

  std::string_view method_string() const { return method_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }  // 10 or 11
  // What the version and the Connection fields ask for.
  bool keep_alive() const { return keep_alive_; }
  std::span<const field_line> fields() const { return fields_; }

  // The fields of a name (a known one by its enum, any by its text, letters compared without
  // regard to case): how many there are, and the first one's value (empty when none).
  std::size_t count(boost::beast::http::field name) const;
  std::size_t count(std::string_view name) const;
  std::string_view operator[](boost::beast::http::field name) const;
  std::string_view operator[](std::string_view name) const;

 private:
  friend class request_front;
  std::string_view method_;
  std::string_view target_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  // Kept from one request to the next, so that its buffer is reused.
  std::vector<field_line> fields_;
};

class request_front {
 public:
  enum class state {
    header,    // waiting for (more of) the header; nothing of this request may have come yet
    body,      // the header is taken and valid; waiting for (more of) the body
    complete,  // the whole request is taken: answer it
    refused,   // answer refusal() and close
  };

  explicit request_front(const front_limits& limits);
  request_front(const request_front&) = delete;
  request_front& operator=(const request_front&) = delete;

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
  const front_request& request() const { return request_; }
  // The header asks for "100 Continue" before the body is sent.
  bool expects_continue() const;
  // "GET /x HTTP/1.1" once the header is taken, else empty.
  std::string request_line() const;

 private:
  void refuse(int status);
  // feed's two phases: each takes what it can from bytes (taken: the count so far) and is
  // true when feed should go round again.
  bool feed_header(std::string_view& bytes, std::size_t& taken, boost::beast::error_code& ec);
  bool feed_body(std::string_view& bytes, std::size_t& taken, boost::beast::error_code& ec);
  bool header_valid();
  bool header_bytes_clean(std::string_view bytes, std::size_t start, bool line_only);
  void renew_parser();
  std::string_view keep(std::string_view text);

  // Beast's parser, reading into the front's request: it notes the request line and the
  // header's fields and throws any body away (the module never reads one).
  class reader final : public boost::beast::http::basic_parser<true> {
   public:
    explicit reader(request_front& front) : front_(front) {}

   private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                         boost::beast::string_view target, int version,
                         boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int,
                          boost::beast::error_code& ec) override {
      ec = {};
    }
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&,
                           boost::beast::error_code& ec) override {
      ec = {};
    }
    std::size_t on_body_impl(boost::beast::string_view body,
                             boost::beast::error_code& ec) override {
      ec = {};
      return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                              boost::beast::error_code& ec) override {
      ec = {};
    }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code& ec) override {
      ec = {};
      return body.size();
    }
    void on_finish_impl(boost::beast::error_code& ec) override { ec = {}; }

    request_front& front_;
    bool header_done_ = false;  // fields after it are a trailer's
  };
  bool read_version(std::string_view bytes);

  front_limits limits_;
  // Where the request line and the fields are kept: a block inside the front that
  // most headers fit in (a larger one goes on in blocks from the heap), emptied at each
  // restart, so that a request's header costs no allocation.
  std::array<char, 2048> arena_block_;
  std::size_t arena_used_ = 0;                 // of arena_block_
  std::pmr::monotonic_buffer_resource arena_;  // the blocks past it
  std::optional<reader> parser_;
  front_request request_;
  state state_ = state::header;
  int refusal_ = 0;
  std::size_t header_bytes_ = 0;  // of this request's header, taken so far
  std::size_t line_bytes_ = 0;    // of its request line with the line end, once seen
  bool blank_looked_ = false;     // the first bytes were looked at for an empty line
  std::size_t minor_at_ = 0;      // where a minor version past 1 is, to be read as 1
  // How far header_bytes_clean has looked (positions in this request's header).
  std::size_t scan_at_ = 0;
  std::size_t scan_line_start_ = 0;  // of the line it is in
  std::size_t scan_line_end_ = 0;    // of the request line, its LF included; 0: not seen
  bool scan_after_cr_ = false;       // the byte before scan_at_ is a CR
  bool scan_done_ = false;           // the empty line that ends the header is seen
  bool line_waits_ = false;          // the parser was given part of the request line only
};

}  // namespace agn
