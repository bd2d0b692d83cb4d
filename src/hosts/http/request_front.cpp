#include "hosts/http/request_front.h"

#include <boost/beast/http/error.hpp>
#include <cstring>
#include <optional>

#include "hosts/http/host_field.h"
#include "hosts/http/transfer_codings.h"
#include "platform/ascii.h"
#include "text/byte_scan.h"

namespace agn {

namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

// A chunk-size line (with its extensions) may take this much; a longer one is malformed.
constexpr std::size_t chunk_line_limit = 4096;

// RFC 9112, 6.1 and 6.3: a request body is framed by Transfer-Encoding only when the fields of
// that name form one well-formed list whose final coding is "chunked", applied once, with no
// Content-Length beside it, in HTTP/1.1: 400 otherwise. Such a list is taken only when the
// parser frames the body as chunked too (it does not read parameters on the codings before
// "chunked"); 501 for one it does not. 0: taken.
int transfer_encoding_refusal(const front_request& req, bool parser_chunked) {
  std::vector<transfer_coding> codings;
  for (const front_request::field_line& field : req.fields()) {
    if (field.name == http::field::transfer_encoding &&
        !read_transfer_codings(field.value, codings)) {
      return 400;
    }
  }
  if (codings.empty() || req.version() < 11 || req.count(http::field::content_length) > 0) {
    return 400;
  }
  std::size_t chunked = 0;
  for (const transfer_coding& c : codings) {
    if (ascii_iequals(c.name, "chunked")) ++chunked;
  }
  const transfer_coding& last = codings.back();
  if (!ascii_iequals(last.name, "chunked") || last.parameters || chunked != 1) return 400;
  return parser_chunked ? 0 : 501;
}

// The version at the end of a request line (without its line end): {major, minor} for
// "HTTP/" DIGIT "." DIGIT, nothing for anything else.
std::optional<std::pair<int, int>> line_version(std::string_view line) {
  if (line.size() < 9) return std::nullopt;
  const std::string_view version = line.substr(line.size() - 8);
  if (!version.starts_with("HTTP/") || version[6] != '.' || line[line.size() - 9] != ' ') {
    return std::nullopt;
  }
  const char major = version[5];
  const char minor = version[7];
  if (major < '0' || major > '9' || minor < '0' || minor > '9') return std::nullopt;
  return std::pair{major - '0', minor - '0'};
}

}  // namespace

std::size_t front_request::count(http::field name) const {
  std::size_t n = 0;
  for (const field_line& field : fields_) n += field.name == name ? 1 : 0;
  return n;
}

std::size_t front_request::count(std::string_view name) const {
  std::size_t n = 0;
  for (const field_line& field : fields_) n += ascii_iequals(field.name_string, name) ? 1 : 0;
  return n;
}

std::string_view front_request::operator[](http::field name) const {
  for (const field_line& field : fields_) {
    if (field.name == name) return field.value;
  }
  return {};
}

std::string_view front_request::operator[](std::string_view name) const {
  for (const field_line& field : fields_) {
    if (ascii_iequals(field.name_string, name)) return field.value;
  }
  return {};
}

void request_front::reader::on_request_impl(http::verb, boost::beast::string_view method,
                                            boost::beast::string_view target, int version,
                                            boost::beast::error_code& ec) {
  ec = {};
  front_.request_.method_ = front_.keep(method);
  front_.request_.target_ = front_.keep(target);
  front_.request_.version_ = static_cast<unsigned>(version);
}

void request_front::reader::on_field_impl(http::field name, boost::beast::string_view name_string,
                                          boost::beast::string_view value,
                                          boost::beast::error_code& ec) {
  ec = {};
  if (header_done_) return;  // a trailer's: only the header's fields are checked and kept
  front_.request_.fields_.push_back({name, front_.keep(name_string), front_.keep(value)});
}

void request_front::reader::on_header_impl(boost::beast::error_code& ec) {
  ec = {};
  header_done_ = true;
  front_.request_.keep_alive_ = keep_alive();
}

// The text outlives the bytes it came from (the server's read buffer moves on).
std::string_view request_front::keep(std::string_view text) {
  if (text.empty()) return {};
  char* at;
  if (text.size() <= arena_block_.size() - arena_used_) {
    at = arena_block_.data() + arena_used_;
    arena_used_ += text.size();
  } else {
    at = static_cast<char*>(arena_.allocate(text.size(), 1));
  }
  std::memcpy(at, text.data(), text.size());
  return {static_cast<const char*>(at), text.size()};
}

request_front::request_front(const front_limits& limits) : limits_(limits) {
  restart();
}

void request_front::restart() {
  renew_parser();
  state_ = state::header;
  refusal_ = 0;
  header_bytes_ = 0;
  line_bytes_ = 0;
  blank_looked_ = false;
  minor_at_ = 0;
  scan_at_ = 0;
  scan_line_start_ = 0;
  scan_line_end_ = 0;
  scan_after_cr_ = false;
  scan_done_ = false;
  line_waits_ = false;
}

void request_front::renew_parser() {
  parser_.reset();
  request_.method_ = {};
  request_.target_ = {};
  request_.version_ = 11;
  request_.keep_alive_ = true;
  request_.fields_.clear();
  arena_used_ = 0;
  arena_.release();
  parser_.emplace(*this);
  // A fallback: the header's own limits are checked on the raw bytes below, with room here
  // for the line ends.
  parser_->header_limit(
      static_cast<std::uint32_t>(limits_.request_line_limit + limits_.header_fields_limit + 8));
  parser_->body_limit(limits_.body_limit);
}

// RFC 9110, 2.5 and 15.6.6: a later HTTP/1 minor version is answered as 1.1, the highest this
// server knows; another major version (HTTP/2's preface too) is refused 505, and anything
// else that is no version 400. Called when the parser refused the version, which it does as
// soon as it sees it go wrong: until the request line is whole, a new parser waits for the
// rest of it. False: no further bytes can be taken now.
bool request_front::read_version(std::string_view bytes) {
  renew_parser();
  const std::size_t end = bytes.find('\n');
  if (end == std::string_view::npos) {
    if (bytes.size() > limits_.request_line_limit + 2) refuse(414);
    return false;
  }
  std::string_view line = bytes.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto version = line_version(line);
  if (!version || (version->first == 1 && version->second <= 1)) {
    refuse(400);
  } else if (version->first != 1) {
    refuse(505);
  } else {
    minor_at_ = line.size() - 1;
    return true;
  }
  return false;
}

void request_front::refuse(int status) {
  state_ = state::refused;
  refusal_ = status;
}

// RFC 9112, 2.2 and 5.2: a CR or an LF that is not a CRLF, and a header line that starts with
// a blank (a folded field line, or blanks before the first field), are refused, in every field
// alike. The header's bytes (bytes from position start of it on) are looked at as they arrive,
// each once, up to its empty line, and only as far as the header can reach within its limits
// (a longer one is refused for its length); with line_only, no further than the request line,
// which the parser judges before any field. However the bytes are split, the same byte decides.
bool request_front::header_bytes_clean(std::string_view bytes, std::size_t start, bool line_only) {
  while (!scan_done_ && !(line_only && scan_line_end_ != 0)) {
    const std::size_t reach = scan_line_end_ == 0
                                  ? limits_.request_line_limit + 2
                                  : scan_line_end_ + limits_.header_fields_limit + 4;
    const std::size_t bound = std::min(start + bytes.size(), reach);
    if (scan_at_ >= bound) break;
    const char c = bytes[scan_at_ - start];
    if (scan_after_cr_ != (c == '\n')) return false;
    scan_after_cr_ = c == '\r';
    if (c == '\n') {
      if (scan_at_ == scan_line_start_ + 1) scan_done_ = true;  // the empty line: the end
      if (scan_line_end_ == 0) scan_line_end_ = scan_at_ + 1;
      scan_line_start_ = ++scan_at_;
    } else if (c == '\r') {
      ++scan_at_;
    } else if (scan_at_ == scan_line_start_ && (c == ' ' || c == '\t')) {
      return false;
    } else {
      scan_at_ =
          find_first_byte_of<'\r', '\n'>(bytes.substr(0, bound - start), scan_at_ - start + 1) +
          start;
    }
  }
  return true;
}

namespace {

// A request target of visible ASCII only (RFC 9112, 3.2): a raw byte past it (or a control)
// is read differently by different parsers.
bool visible_target(std::string_view target) {
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return false;
  }
  return true;
}

}  // namespace

bool request_front::header_valid() {
  const front_request& req = request_;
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
  // A 2xx to CONNECT would tell a forwarding proxy that a tunnel is open; this server opens
  // none.
  if (req.method_string() == "CONNECT" || !visible_target(req.target())) {
    refuse(400);
    return false;
  }
  std::size_t hosts = 0;
  std::string_view host;
  bool transfer_encoding = false;
  for (const front_request::field_line& field : req.fields()) {
    if (field.name == http::field::host) {
      ++hosts;
      host = field.value;
    } else if (field.name == http::field::transfer_encoding) {
      transfer_encoding = true;
    }
  }
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) {
    refuse(400);
    return false;
  }
  if (hosts == 1 && !split_host_field(host)) {
    refuse(400);
    return false;
  }
  if (transfer_encoding) {
    if (const int status = transfer_encoding_refusal(req, parser_->chunked()); status != 0) {
      refuse(status);
      return false;
    }
  }
  return true;
}

std::size_t request_front::feed(std::string_view bytes) {
  boost::beast::error_code ec;
  std::size_t taken = 0;
  bool more = true;
  while (more && (state_ == state::header || state_ == state::body)) {
    more = state_ == state::header ? feed_header(bytes, taken, ec) : feed_body(bytes, taken, ec);
  }
  return taken;
}

bool request_front::feed_header(std::string_view& bytes, std::size_t& taken,
                                boost::beast::error_code& ec) {
  // RFC 9112, 2.2: one empty line before the request line is ignored.
  if (!blank_looked_) {
    if (bytes.empty() || bytes == "\r") return false;
    blank_looked_ = true;
    const std::size_t blank = bytes.starts_with("\r\n") ? 2 : bytes.starts_with('\n') ? 1 : 0;
    bytes.remove_prefix(blank);
    taken += blank;
  }
  const std::size_t header_at = header_bytes_;  // where bytes begins in the header
  if (!header_bytes_clean(bytes, header_at, true)) {
    refuse(400);
    return false;
  }
  // The parser may take the request line before the fields are whole: its length is
  // noted while it is still at the start of bytes.
  if (line_bytes_ == 0) {
    const std::size_t end = bytes.find('\n');
    if (end != std::string_view::npos) line_bytes_ = end + 1;
  }
  // The parser judges a request line at once only when the first bytes it is given hold it
  // whole; given a part first, it waits for the header's end. A fresh one judges it now, as
  // it would have had the bytes come at once, before the fields are looked at.
  if (line_waits_ && line_bytes_ != 0) {
    line_waits_ = false;
    renew_parser();
  }
  // The parser knows 1.0 and 1.1 only: until it has taken the request line, it reads a
  // copy that says 1.1.
  std::string_view input = bytes;
  std::string patched;
  if (minor_at_ != 0 && header_bytes_ == 0) {
    patched = bytes;
    patched[minor_at_] = '1';
    input = patched;
  }
  const std::size_t used = parser_->put(net::const_buffer(input.data(), input.size()), ec);
  if (ec == http::error::bad_version && minor_at_ == 0 && used == 0) {
    // The method and target were good (the parser reads them first): the version decides.
    return read_version(bytes);
  }
  taken += used;
  header_bytes_ += used;
  if (!header_bytes_clean(bytes, header_at, false)) {
    refuse(400);
    return false;
  }
  if (ec == http::error::need_more && used == 0 && line_bytes_ == 0) line_waits_ = true;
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
    return false;
  }
  if (ec == http::error::header_limit) {
    refuse(line_bytes_ == 0 || line_too_long ? 414 : 431);
    return false;
  }
  if (ec == http::error::body_limit) {  // a declared Content-Length over the limit
    refuse(413);
    return false;
  }
  if (ec) {
    refuse(400);
    return false;
  }
  if (!header_valid()) return false;
  state_ = parser_->is_done() ? state::complete : state::body;
  bytes.remove_prefix(used);
  return true;
}

bool request_front::feed_body(std::string_view& bytes, std::size_t& taken,
                              boost::beast::error_code& ec) {
  if (bytes.empty()) return false;
  // The parser asserts that it is given at least a last chunk's 5 bytes ("0\r\n\r\n") once it
  // has seen that chunk's size line and waits for its end; every rest of a chunked body is
  // that long, so fewer bytes only wait for more.
  if (parser_->chunked() && bytes.size() < 5) return false;
  const std::size_t used = parser_->put(net::const_buffer(bytes.data(), bytes.size()), ec);
  taken += used;
  bytes.remove_prefix(used);
  if (ec == http::error::need_more) {
    if (bytes.size() > chunk_line_limit) refuse(400);  // a chunk-size line without end
    return false;
  }
  if (ec == http::error::body_limit) {
    refuse(413);
    return false;
  }
  if (ec) {
    refuse(400);
    return false;
  }
  if (parser_->is_done()) {
    state_ = state::complete;
    return false;
  }
  return used != 0;
}

bool request_front::expects_continue() const {
  return request_.version() >= 11 &&
         ascii_iequals(request_[http::field::expect], std::string_view("100-continue"));
}

std::string request_front::request_line() const {
  if (!has_header()) return "";
  const front_request& req = request_;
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
