/*
 * Decides who answers a request and gets the answer. route_request takes the path out of the
 * target, decodes it, looks for its mount and fills in the request data; answer_request then
 * passes that data to the application or puts a host page in its place. A routed_request can be
 * used again for the next request, so its data belongs to the current one only when the outcome is
 * module.
 */
#include "hosts/common/request_mapping.h"

#include <stdexcept>

#include "hosts/common/port_number.h"
#include "platform/ascii.h"
#include "text/byte_scan.h"

namespace agn {

namespace {

// Percent-decodes path onto the end of out; false as decode_request_path gives nothing. The
// runs between escapes are copied at once.
bool append_decoded_path(std::string& out, std::string_view path) {
  // run marks the first byte not yet copied. For "a%20b", i stops at 1, "a" and a space are
  // appended, and both indexes move to 4, leaving "b" for the append after the loop.
  std::size_t run = 0;
  for (std::size_t i = find_first_byte_of<'%', 0>(path, 0); i < path.size();
       i = find_first_byte_of<'%', 0>(path, i)) {
    // In "a%2" i is 1 and i + 2 equals the size, 3, so the escape is cut short and the path is
    // refused.
    if (path[i] == '\0' || i + 2 >= path.size()) return false;
    const int hi = hex_value(path[i + 1]);
    const int lo = hex_value(path[i + 2]);
    // Refuses %00 just as the line above the digits refuses a raw NUL, so no decoded path holds
    // one.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    out.append(path.data() + run, i - run);
    out += static_cast<char>(hi * 16 + lo);
    i += 3;
    run = i;
  }
  out.append(path.data() + run, path.size() - run);
  return true;
}

// The length of the mount that decoded_path falls under (see match_mount).
std::optional<std::size_t> matching_mount(std::string_view decoded_path,
                                          std::span<const std::string> mounts) {
  // The first mount that fits wins, so the order of the list matters: with /a ahead of /a/b, the
  // path /a/b/c falls under /a.
  for (const std::string& mount : mounts) {
    // Most requests write the mount as it is configured: bytes compared at once come first.
    if (!decoded_path.starts_with(mount) && !ascii_istarts_with(decoded_path, mount)) continue;
    const std::string_view rest = decoded_path.substr(mount.size());
    // A mount ends at a segment boundary: /app must not take /apple, where rest is "le".
    if (!rest.empty() && rest.front() != '/') continue;
    return mount.size();
  }
  return std::nullopt;
}

// Sets text to value; most of a connection's requests bring the same method, mount, host and
// port as the one before, and comparing costs less than copying.
void set_text(std::string& text, std::string_view value) {
  if (text != value) text.assign(value);
}

}  // namespace

std::optional<std::string> decode_request_path(std::string_view path) {
  std::string out;
  // Decoding turns three bytes into one and never lengthens the text, so this reservation is
  // enough.
  out.reserve(path.size());
  if (!append_decoded_path(out, path)) return std::nullopt;
  return out;
}

std::optional<mount_match> match_mount(std::string_view decoded_path,
                                       std::span<const std::string> mounts) {
  const std::optional<std::size_t> length = matching_mount(decoded_path, mounts);
  if (!length) return std::nullopt;
  // Both parts are cut from the path, so the mount keeps the request's letter case: with /App
  // configured, /app/x gives /app and /x.
  return mount_match{std::string(decoded_path.substr(0, *length)),
                     std::string(decoded_path.substr(*length))};
}

routed_request route_request(std::string_view method, std::string_view target,
                             std::string_view http_host, std::string_view server_port,
                             std::span<const std::string> mounts) {
  routed_request routed;
  route_request(routed, method, target, http_host, server_port, mounts);
  return routed;
}

void route_request(routed_request& routed, std::string_view method, std::string_view target,
                   std::string_view http_host, std::string_view server_port,
                   std::span<const std::string> mounts) {
  // Set first because the early returns for "*" and for a path outside the mounts rely on it.
  routed.outcome = routed_request::kind::not_found;
  routed.decoded_path.clear();
  std::string_view host = http_host;
  std::string_view origin_target;
  // Declared out here because origin_target and host may point into its strings until the end of
  // the function.
  absolute_url url;
  if (target.starts_with('/')) {
    origin_target = target;
  } else if (target == "*") {
    return;  // "OPTIONS *" names no resource of the module
  } else {
    // Absolute form: the URL's authority stands in for the Host header (RFC 9112, 3.2.2).
    try {
      url = parse_absolute_url(target);
    } catch (const std::invalid_argument&) {
      routed.outcome = routed_request::kind::bad_request;
      return;
    }
    origin_target = url.target;
    host = url.host_header;
  }

  // The query is split off before decoding, so an escaped question mark stays in the path:
  // "/a%3Fb?c=1" gives the path "/a?b" and the query "c=1".
  const std::size_t question = origin_target.find('?');
  if (!append_decoded_path(routed.decoded_path, origin_target.substr(0, question))) {
    // A failed decode can leave the text before the bad escape behind.
    routed.decoded_path.clear();
    routed.outcome = routed_request::kind::bad_request;
    return;
  }
  const std::string_view path = routed.decoded_path;
  const std::optional<std::size_t> mount = matching_mount(path, mounts);
  // routed.data is not touched on this way out and may still hold an earlier request's values.
  if (!mount) return;

  routed.outcome = routed_request::kind::module;
  request_data& data = routed.data;
  set_text(data.method, method);
  set_text(data.url, path.substr(0, *mount));
  data.path_info.assign(path.substr(*mount));
  if (question != std::string_view::npos) {
    data.query.assign(origin_target.substr(question + 1));
  } else {
    data.query.clear();
  }
  // For an absolute URL this is its authority with the port as written, while server_port stays
  // what the caller passed.
  set_text(data.http_host, host);
  set_text(data.server_port, server_port);
}

absolute_url parse_absolute_url(std::string_view url) {
  // Read as unsigned, so that bytes from 0x80 up pass the test instead of counting as negative.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) {
      throw std::invalid_argument("the URL holds a blank or a control character");
    }
  }
  absolute_url out;
  std::string_view rest;
  if (ascii_istarts_with(url, "http://")) {
    rest = url.substr(7);
  } else if (ascii_istarts_with(url, "https://")) {
    out.https = true;
    rest = url.substr(8);
  } else {
    throw std::invalid_argument("the URL does not start with http:// or https://");
  }

  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    throw std::invalid_argument("user information in the URL is not supported");
  }

  std::string_view host = authority;
  std::string_view port;
  // Tells a missing port, which takes the scheme's default, from an empty one after a colon, which
  // port_number refuses.
  bool has_port = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    // close is 1 for "[]", brackets with nothing between them.
    if (close == std::string_view::npos || close == 1) {
      throw std::invalid_argument("the URL has a malformed IPv6 address");
    }
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw std::invalid_argument("the URL has a malformed host");
      has_port = true;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so in "a:1:2" the port reads "1:2" and port_number refuses
    // it.
    host = authority.substr(0, colon);
    has_port = true;
    port = authority.substr(colon + 1);
  }
  if (host.empty()) throw std::invalid_argument("the URL has no host");
  if (has_port) {
    const std::optional<std::uint16_t> value = port_number(port);
    // port_number accepts 0, which makes sense for listening but not as a place to connect to.
    if (!value || *value == 0) {
      throw std::invalid_argument("the URL has an invalid port \"" + std::string(port) + "\"");
    }
    // Written back from the number, so "00080" becomes "80"; host_header keeps the original
    // spelling.
    out.port = std::to_string(*value);
  } else {
    out.port = out.https ? "443" : "80";
  }
  out.host_header = std::string(authority);

  rest = rest.substr(0, rest.find('#'));  // a fragment never leaves the client
  if (rest.empty() || rest.front() == '?') out.target.push_back('/');
  out.target += rest;
  return out;
}

http_answer answer_request(web_application& app, const routed_request& routed) noexcept {
  http_answer answer;
  answer_request(app, routed, answer);
  return answer;
}

void answer_request(web_application& app, const routed_request& routed,
                    http_answer& answer) noexcept {
  switch (routed.outcome) {
    case routed_request::kind::module:
      return app.handle(routed.data, answer);
    case routed_request::kind::bad_request:
      // The answer is replaced as a whole, so nothing remains in one that the caller uses again.
      answer = host_page(400);
      return;
    case routed_request::kind::not_found:
      break;
  }
  answer = host_page(404);
}

}  // namespace agn
