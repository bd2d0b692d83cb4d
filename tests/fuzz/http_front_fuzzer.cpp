// Fuzzes the HTTP front that `serve` reads every request through, with serve's own limits,
// down to the request mapping. The input's first byte picks the size of the reads; the rest
// is what the client sends. Properties: the requests taken, and how each ends, are the same
// whether the bytes come at once or in small reads; a request taken whole keeps every limit,
// has one Host (HTTP/1.1) and framing no other parser could read apart; and its mapping never
// hands the module a path outside a mount. (A header refused at once when whole may only be
// refused at its end when in pieces; a request still waiting for bytes counts for nothing.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/http/http_front.h"
#include "hosts/common/request_mapping.h"
#include "platform/ascii.h"

namespace {

namespace http = boost::beast::http;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "http_front_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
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
  if (req.count(http::field::transfer_encoding) > 0) {
    if (req.count(http::field::content_length) > 0) fail("TE with Content-Length", "");
    // The last coding of all the fields together (empty list elements aside) is "chunked".
    std::string_view last;
    const auto fields = req.equal_range(http::field::transfer_encoding);
    for (auto field = fields.first; field != fields.second; ++field) {
      std::string_view list = field->value();
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view element = list.substr(0, comma);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) {
          element.remove_prefix(1);
        }
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) {
          element.remove_suffix(1);
        }
        if (!element.empty()) last = element;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    }
    if (!agn::ascii_iequals(last, "chunked")) fail("TE not ending in chunked", last);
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

// Runs the bytes through one front, step bytes per read, restarting after each request.
std::vector<step_outcome> run(std::string_view bytes, std::size_t step) {
  std::vector<step_outcome> out;
  agn::request_front front(limits);
  std::string pending;
  std::size_t sent = 0;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    const std::size_t n = std::min(step, bytes.size() - sent);
    pending.append(bytes.substr(sent, n));
    sent += n;
    pending.erase(0, front.feed(pending));
    const auto state = front.current();
    if (state == agn::request_front::state::complete) {
      check_request(front.request());
      out.push_back({state, 0, front.request_line()});
      front.restart();
      if (pending.empty() && sent == bytes.size()) break;
      continue;
    }
    if (state == agn::request_front::state::refused) {
      const int status = front.refusal();
      if (status != 400 && status != 413 && status != 414 && status != 431) {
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
