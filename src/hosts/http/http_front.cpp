#include "hosts/http/http_front.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <tuple>

#include "platform/ascii.h"

namespace agn {

namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

// A chunk-size line (with its extensions) may take this much; a longer one is malformed.
constexpr std::size_t chunk_line_limit = 4096;

// RFC 9112, 6.1 and 6.3: a request body is framed by Transfer-Encoding only when "chunked" is
// its final coding, applied once, with no Content-Length beside it, in HTTP/1.1. All fields
// of that name form one list; an empty list is no framing at all.
bool transfer_encoding_framed(const front_request& req) {
  std::size_t codings = 0;
  std::size_t chunked = 0;
  bool last_chunked = false;
  const auto fields = req.equal_range(http::field::transfer_encoding);
  for (auto field = fields.first; field != fields.second; ++field) {
    std::string_view list = field->value();
    while (true) {
      const std::size_t comma = list.find(',');
      const std::string_view element = trim_blanks(list.substr(0, comma));
      if (!element.empty()) {
        ++codings;
        last_chunked = ascii_iequals(element, "chunked");
        if (last_chunked) ++chunked;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return codings > 0 && last_chunked && chunked == 1 && req.version() >= 11 &&
         req.count(http::field::content_length) == 0;
}

}  // namespace

request_front::request_front(const front_limits& limits) : limits_(limits) {
  restart();
}

void request_front::restart() {
  parser_.reset();
  arena_.release();
  parser_.emplace(std::piecewise_construct, std::make_tuple(),
                  std::make_tuple(front_allocator(&arena_)));
  // A fallback: the header's own limits are checked on the raw bytes below, with room here
  // for the line ends.
  parser_->header_limit(
      static_cast<std::uint32_t>(limits_.request_line_limit + limits_.header_fields_limit + 8));
  parser_->body_limit(limits_.body_limit);
  state_ = state::header;
  refusal_ = 0;
  header_bytes_ = 0;
  line_bytes_ = 0;
}

void request_front::refuse(int status) {
  state_ = state::refused;
  refusal_ = status;
}

bool request_front::header_valid() {
  const front_request& req = parser_->get();
  // "METHOD SP TARGET SP HTTP/1.1"; the fields follow, then an empty line.
  const std::size_t line = req.method_string().size() + req.target().size() + 10;
  if (line > limits_.request_line_limit) {
    refuse(414);
    return false;
  }
  if (header_bytes_ > line + 2 && header_bytes_ - line - 2 > limits_.header_fields_limit + 2) {
    refuse(431);
    return false;
  }
  const auto hosts = req.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) {
    refuse(400);
    return false;
  }
  if (req.count(http::field::transfer_encoding) > 0 && !transfer_encoding_framed(req)) {
    refuse(400);
    return false;
  }
  return true;
}

// The parser adds a chunked body's trailer fields to the header's (and takes "chunked" out
// of Transfer-Encoding); only the header's fields were checked (a trailer could bring a
// second Host), so the header's are put back as they were.
void request_front::drop_trailer() {
  if (!parser_->chunked()) return;
  auto& fields = parser_->get();
  for (auto field = fields.begin(); field != fields.end();) field = fields.erase(field);
  for (const auto& [name, value] : header_fields_) fields.insert(name, value);
}

std::size_t request_front::feed(std::string_view bytes) {
  boost::beast::error_code ec;
  std::size_t taken = 0;
  while (state_ == state::header || state_ == state::body) {
    if (state_ == state::body && bytes.empty()) break;
    // The parser may take the request line before the fields are whole: its length is
    // noted while it is still at the start of bytes.
    if (state_ == state::header && line_bytes_ == 0) {
      const std::size_t end = bytes.find('\n');
      if (end != std::string_view::npos) line_bytes_ = end + 1;
    }
    const std::size_t used = parser_->put(net::const_buffer(bytes.data(), bytes.size()), ec);
    taken += used;
    if (state_ == state::header) {
      header_bytes_ += used;
      const bool line_too_long = line_bytes_ == 0 ? bytes.size() > limits_.request_line_limit + 2
                                                  : line_bytes_ > limits_.request_line_limit + 2;
      if (ec == http::error::need_more) {
        // Refuse a header that can no longer fit without waiting for the rest of it.
        const std::size_t seen = header_bytes_ + bytes.size() - used;
        if (line_too_long) {
          refuse(414);
        } else if (line_bytes_ != 0 && seen - line_bytes_ > limits_.header_fields_limit + 4) {
          refuse(431);
        }
        break;
      }
      if (ec == http::error::header_limit) {
        refuse(line_bytes_ == 0 || line_too_long ? 414 : 431);
        break;
      }
      if (ec == http::error::body_limit) {  // a declared Content-Length over the limit
        refuse(413);
        break;
      }
      if (ec) {
        refuse(400);
        break;
      }
      if (!header_valid()) break;
      if (parser_->chunked()) {
        header_fields_.clear();
        for (const auto& field : parser_->get()) {
          header_fields_.emplace_back(field.name_string(), field.value());
        }
      }
      state_ = parser_->is_done() ? state::complete : state::body;
      bytes.remove_prefix(used);
      continue;
    }
    bytes.remove_prefix(used);
    if (ec == http::error::need_more) {
      if (bytes.size() > chunk_line_limit) refuse(400);  // a chunk-size line without end
      break;
    }
    if (ec == http::error::body_limit) {
      refuse(413);
      break;
    }
    if (ec) {
      refuse(400);
      break;
    }
    if (parser_->is_done()) {
      drop_trailer();
      state_ = state::complete;
      break;
    }
    if (used == 0) break;
  }
  return taken;
}

bool request_front::expects_continue() const {
  const front_request& req = parser_->get();
  return req.version() >= 11 &&
         boost::beast::iequals(req[http::field::expect], std::string_view("100-continue"));
}

std::string request_front::request_line() const {
  if (!has_header()) return "";
  const front_request& req = parser_->get();
  std::string line;
  line.reserve(req.method_string().size() + req.target().size() + 10);
  line += req.method_string();
  line += ' ';
  line += req.target();
  line += " HTTP/";
  line += static_cast<char>('0' + req.version() / 10);
  line += '.';
  line += static_cast<char>('0' + req.version() % 10);
  return line;
}

}  // namespace agn
