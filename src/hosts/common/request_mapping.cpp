#include "hosts/common/request_mapping.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "platform/ascii.h"

namespace agn {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Number>
void append_number(std::string& out, Number value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Percent-decodes path onto the end of out; false as decode_request_path gives nothing.
bool append_decoded_path(std::string& out, std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size()) return false;
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return false;
    out += c;
  }
  return true;
}

// The length of the mount that decoded_path falls under (see match_mount).
std::optional<std::size_t> matching_mount(std::string_view decoded_path,
                                          std::span<const std::string> mounts) {
  for (const std::string& mount : mounts) {
    if (!ascii_istarts_with(decoded_path, mount)) continue;
    const std::string_view rest = decoded_path.substr(mount.size());
    if (!rest.empty() && rest.front() != '/') continue;
    return mount.size();
  }
  return std::nullopt;
}

http_answer small_page(int status, std::string_view reason, std::string_view message) {
  http_answer answer;
  answer.status = status;
  answer.reason = std::string(reason);
  const std::string title = std::to_string(status) + " " + std::string(reason);
  answer.body = "<HTML><HEAD><TITLE>" + title + "</TITLE></HEAD><BODY><H1>" + std::string(reason) +
                "</H1><P>" + std::string(message) + "</P></BODY></HTML>\r\n";
  answer.headers = {{"Content-Type", "text/html"},
                    {"Content-Length", std::to_string(answer.body.size())}};
  return answer;
}

}  // namespace

void append_header_safe(std::string& out, std::string_view text) {
  std::size_t clean = 0;  // where the run of bytes still to be appended starts
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || c == '\0') {
      out.append(text.data() + clean, i - clean);
      clean = i + 1;
    }
  }
  out.append(text.data() + clean, text.size() - clean);
}

std::optional<std::string> decode_request_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  if (!append_decoded_path(out, path)) return std::nullopt;
  return out;
}

std::optional<mount_match> match_mount(std::string_view decoded_path,
                                       std::span<const std::string> mounts) {
  const std::optional<std::size_t> length = matching_mount(decoded_path, mounts);
  if (!length) return std::nullopt;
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
  routed.outcome = routed_request::kind::not_found;
  routed.decoded_path.clear();
  std::string_view host = http_host;
  std::string_view origin_target;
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

  const std::size_t question = origin_target.find('?');
  if (!append_decoded_path(routed.decoded_path, origin_target.substr(0, question))) {
    routed.decoded_path.clear();
    routed.outcome = routed_request::kind::bad_request;
    return;
  }
  const std::string_view path = routed.decoded_path;
  const std::optional<std::size_t> mount = matching_mount(path, mounts);
  if (!mount) return;

  routed.outcome = routed_request::kind::module;
  request_data& data = routed.data;
  data.method.assign(method);
  data.url.assign(path.substr(0, *mount));
  data.path_info.assign(path.substr(*mount));
  if (question != std::string_view::npos) {
    data.query.assign(origin_target.substr(question + 1));
  } else {
    data.query.clear();
  }
  data.http_host.assign(host);
  data.server_port.assign(server_port);
}

absolute_url parse_absolute_url(std::string_view url) {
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
  bool has_port = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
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
    host = authority.substr(0, colon);
    has_port = true;
    port = authority.substr(colon + 1);
  }
  if (host.empty()) throw std::invalid_argument("the URL has no host");
  if (has_port) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535 || port.size() > 5) {
      throw std::invalid_argument("the URL has an invalid port \"" + std::string(port) + "\"");
    }
    out.port = std::to_string(value);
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
  switch (routed.outcome) {
    case routed_request::kind::module:
      return app.handle(routed.data);
    case routed_request::kind::bad_request:
      return bad_request_answer();
    case routed_request::kind::not_found:
      break;
  }
  return not_found_answer();
}

http_answer not_found_answer() {
  return small_page(404, "Not Found", "The requested URL was not found on this server.");
}

http_answer bad_request_answer() {
  return small_page(400, "Bad Request", "The request could not be understood by the server.");
}

http_answer status_answer(int status, std::string_view reason) {
  return small_page(status, reason, "The request was refused.");
}

std::string answer_bytes(const http_answer& answer, const wire_options& wire) {
  std::string out;
  out.reserve(256 + (wire.with_body ? answer.body.size() : 0));
  append_answer_head(out, answer, wire);
  if (wire.with_body) out += answer.body;
  return out;
}

void append_answer_head(std::string& out, const http_answer& answer, const wire_options& wire) {
  out += "HTTP/1.1 ";
  append_number(out, answer.status);
  out += ' ';
  append_header_safe(out, answer.reason);
  out += "\r\n";
  bool has_length = false;
  bool has_server = false;
  for (const auto& [raw_name, value] : answer.headers) {
    // Judged as written: a name that only becomes "Server" once cleaned still counts.
    const std::size_t name_start = out.size();
    append_header_safe(out, raw_name);
    const std::string_view name = std::string_view(out).substr(name_start);
    has_length = has_length || ascii_iequals(name, "Content-Length");
    has_server = has_server || ascii_iequals(name, "Server");
    out += ": ";
    append_header_safe(out, value);
    out += "\r\n";
  }
  if (!has_length) {
    out += "Content-Length: ";
    append_number(out, answer.body.size());
    out += "\r\n";
  }
  if (!has_server) out += "Server: agngener\r\n";
  if (!wire.date.empty()) {
    out += "Date: ";
    out += wire.date;
    out += "\r\n";
  }
  if (!wire.connection.empty()) {
    out += "Connection: ";
    out += wire.connection;
    out += "\r\n";
  }
  out += "\r\n";
}

std::string http_date(std::time_t when) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace agn
