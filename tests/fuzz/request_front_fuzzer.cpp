// Fuzzes the request front that `serve` reads every request through, with serve's own limits,
// down to the request mapping. The input's first byte picks the size of the reads; the rest
// is what the client sends. Properties: the requests taken, and how each ends, are the same
// whether the bytes come at once or in small reads; a request taken whole keeps every limit,
// has one Host (HTTP/1.1), and a parser of its own reads one request from exactly the bytes
// the front took for it, chunked whenever it has a Transfer-Encoding; its header has only CRLF
// line ends, no line that starts with a blank (a fold), a target of visible ASCII and a method
// other than CONNECT; and its mapping never hands the module a path outside a mount. (A header
// refused at once when whole may only be refused at its end when in pieces; a request still waiting
// for bytes counts for nothing.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include "hosts/common/request_mapping.h"
#include "hosts/http/request_front.h"
#include "platform/ascii.h"

namespace {

namespace http = boost::beast::http;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "request_front_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

const agn::front_limits limits{};  // the server's defaults
const std::vector<std::string> mounts{std::string(agn::default_mount), "/otra/Ruta.dll"};

struct step_outcome {
  agn::request_front::state state;
  int refusal;
  std::string request_line;
  friend bool operator==(const step_outcome&, const step_outcome&) = default;
};

void check_request(const agn::front_request& req) {
  const std::size_t line = req.method_string().size() + req.target().size() + 10;
  if (line > limits.request_line_limit) fail("request line past its limit", req.target());
  const auto hosts = req.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) fail("Host count", req.target());
  if (req.count(http::field::transfer_encoding) > 0 && req.count(http::field::content_length) > 0) {
    fail("TE with Content-Length", "");
  }
  if (req.method_string() == "CONNECT") fail("CONNECT taken", req.target());
  for (const char c : req.target()) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      fail("a target byte outside visible ASCII", req.target());
    }
  }

  const agn::routed_request routed =
      agn::route_request(req.method_string(), req.target(), req[http::field::host], "8080", mounts);
  if (routed.outcome != agn::routed_request::kind::module) return;
  bool under = false;
  for (const auto& mount : mounts) {
    under = under || agn::ascii_iequals(routed.data.url, mount);
  }
  if (!under) fail("module reached outside the mounts", routed.data.url);
  if (!routed.data.path_info.empty() && routed.data.path_info.front() != '/') {
    fail("path information without its slash", routed.data.path_info);
  }
  if (routed.data.path_info.find('\0') != std::string::npos) fail("NUL in the path", "");
}

// The oracle for framing: a parser of its own, given the bytes the front took for one request
// (one leading empty line aside, and a later HTTP/1 minor version read as 1.1, as the front
// reads them), must read one whole request from exactly those bytes, and frame its body as
// chunked whenever the request has a Transfer-Encoding. A front that took a body its parser
// would not frame as chunked would leave the rest of that body to be read as a request.
void check_framing(const agn::front_request& req, std::string_view taken) {
  std::string raw(taken);
  if (raw.starts_with("\r\n")) {
    raw.erase(0, 2);
  } else if (raw.starts_with('\n')) {
    raw.erase(0, 1);
  }
  std::size_t line_end = raw.find('\n');
  if (line_end != std::string::npos) {
    if (line_end > 0 && raw[line_end - 1] == '\r') --line_end;
    const std::string_view line(raw.data(), line_end);
    if (line.size() >= 8 && line.substr(line.size() - 8, 7) == "HTTP/1." && line.back() >= '2' &&
        line.back() <= '9') {
      raw[line_end - 1] = '1';
    }
  }
  http::request_parser<http::string_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(1 << 21);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (used < raw.size() && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
    used += n;
    if (ec || n == 0) break;
  }
  if (ec || !parser.is_done() || used != raw.size()) fail("the parser frames it otherwise", raw);
  // The header, up to its empty line: every CR and LF in a CRLF, no line starting with a blank.
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) fail("a header without its empty line", raw);
  const std::string_view header = std::string_view(raw).substr(0, end + 4);
  for (std::size_t i = 0; i < header.size(); ++i) {
    const bool lone_cr = header[i] == '\r' && header[i + 1] != '\n';
    const bool lone_lf = header[i] == '\n' && (i == 0 || header[i - 1] != '\r');
    if (lone_cr || lone_lf) fail("a CR or LF outside a CRLF", raw);
    if ((i == 0 || header[i - 1] == '\n') && (header[i] == ' ' || header[i] == '\t')) {
      fail("a header line that starts with a blank", raw);
    }
  }
  if (req.count(http::field::transfer_encoding) > 0 && !parser.chunked()) {
    fail("a Transfer-Encoding taken that the parser does not frame as chunked", raw);
  }
}

// Runs the bytes through one front, step bytes per read, restarting after each request.
std::vector<step_outcome> run(std::string_view bytes, std::size_t step) {
  std::vector<step_outcome> out;
  agn::request_front front(limits);
  std::string pending;
  std::size_t sent = 0;
  std::size_t request_start = 0;  // in bytes, of the request the front is reading
  for (int rounds = 0; rounds < 100000; ++rounds) {
    const std::size_t n = std::min(step, bytes.size() - sent);
    pending.append(bytes.substr(sent, n));
    sent += n;
    pending.erase(0, front.feed(pending));
    const auto state = front.current();
    if (state == agn::request_front::state::complete) {
      check_request(front.request());
      const std::size_t taken_end = sent - pending.size();
      check_framing(front.request(), bytes.substr(request_start, taken_end - request_start));
      request_start = taken_end;
      out.push_back({state, 0, front.request_line()});
      front.restart();
      if (pending.empty() && sent == bytes.size()) break;
      continue;
    }
    if (state == agn::request_front::state::refused) {
      const int status = front.refusal();
      if (status != 400 && status != 413 && status != 414 && status != 431 && status != 501 &&
          status != 505) {
        fail("refusal status", std::to_string(status));
      }
      out.push_back({state, status, ""});
      break;
    }
    if (sent == bytes.size()) {
      out.push_back({state, 0, front.request_line()});
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + raw[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(raw) + 1, size - 1);
  auto whole = run(bytes, bytes.size() + 1);
  auto pieces = run(bytes, step);
  // A malformed header may be refused at once when whole and only once its end arrives when
  // in pieces: a request still waiting for bytes is no outcome yet.
  const auto last_state = [](const std::vector<step_outcome>& o) { return o.back().state; };
  using state = agn::request_front::state;
  const bool whole_waits = last_state(whole) == state::header || last_state(whole) == state::body;
  const bool pieces_wait = last_state(pieces) == state::header || last_state(pieces) == state::body;
  if (whole_waits || pieces_wait) {
    if (whole_waits) whole.pop_back();
    if (pieces_wait) pieces.pop_back();
    if (!whole.empty() && whole.back().state == state::refused && pieces_wait) whole.pop_back();
    if (!pieces.empty() && pieces.back().state == state::refused && whole_waits) pieces.pop_back();
  }
  if (whole != pieces) fail("outcome depends on the reads", std::to_string(step));
  return 0;
}
