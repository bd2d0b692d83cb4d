// Fuzzes the request mapping that the HTTP server and render share: request targets in
// origin and absolute form, the path decoding, the mount match and the answer writer. A
// request reaches the module only with its decoded path equal to a mount followed by the path
// information, the query as sent and no NUL in the path; an absolute URL gives a target that
// starts with "/"; and no header value, however hostile, can add a line to the header block.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/common/request_mapping.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "request_mapping_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The input split at its first three NUL bytes: target, Host header, a header value.
std::vector<std::string_view> fields(std::string_view input) {
  std::vector<std::string_view> out;
  for (int i = 0; i < 3; ++i) {
    const std::size_t nul = input.find('\0');
    out.push_back(input.substr(0, nul));
    input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  }
  out.push_back(input);
  return out;
}

void check_decoding(std::string_view path) {
  const auto decoded = agn::decode_request_path(path);
  if (!decoded) return;
  if (decoded->find('\0') != std::string::npos) fail("decoded path holds a NUL", path);
  if (path.find('%') == std::string_view::npos && *decoded != path)
    fail("plain path changed", path);
  // Every byte written as an escape decodes back to the same path.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : *decoded) {
    const auto u = static_cast<unsigned char>(c);
    encoded += '%';
    encoded += hex[u >> 4];
    encoded += hex[u & 15];
  }
  if (agn::decode_request_path(encoded) != decoded) fail("escaped path decodes otherwise", path);
}

void check_routing(std::string_view target, std::string_view host) {
  static const std::vector<std::string> mounts = {"/ardenocgi/AGnGener.dll", "/cgi/AGnGener.dll",
                                                  "/x"};
  const agn::routed_request routed = agn::route_request("GET", target, host, "8080", mounts);
  if (routed.outcome != agn::routed_request::kind::module) return;
  const agn::request_data& d = routed.data;
  bool mounted = false;
  for (const std::string& m : mounts) mounted = mounted || iequals(d.url, m);
  if (!mounted) fail("module reached outside the mounts", target);
  if (!d.path_info.empty() && d.path_info.front() != '/') fail("path information", target);
  if (routed.decoded_path != d.url + d.path_info) fail("decoded path is not mount + rest", target);
  if (routed.decoded_path.find('\0') != std::string::npos) fail("NUL reached the module", target);
  if (target.starts_with('/')) {
    const std::size_t q = target.find('?');
    const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
    if (d.query != query) fail("query not kept as sent", target);
    if (d.http_host != host) fail("Host header not kept", target);
  }
}

void check_absolute(std::string_view url) {
  agn::absolute_url parsed;
  try {
    parsed = agn::parse_absolute_url(url);
  } catch (const std::invalid_argument&) {
    return;
  }
  if (parsed.target.empty() || parsed.target.front() != '/') fail("target without /", url);
  if (parsed.target.find('#') != std::string::npos) fail("fragment kept", url);
  if (parsed.host_header.empty()) fail("empty host", url);
  for (const char c : parsed.host_header + parsed.target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) fail("blank or control byte accepted", url);
  }
  if (parsed.port.empty() || parsed.port.size() > 5 || std::stoul(parsed.port) == 0 ||
      std::stoul(parsed.port) > 65535) {
    fail("port", url);
  }
  const std::string_view scheme = parsed.https ? "https://" : "http://";
  if (!iequals(url.substr(0, scheme.size()), scheme)) fail("scheme", url);
  // The URL is the scheme, the authority and the target (less a "/" the URL did not have).
  std::string_view rest = url.substr(scheme.size() + parsed.host_header.size());
  rest = rest.substr(0, rest.find('#'));
  if (url.substr(scheme.size(), parsed.host_header.size()) != parsed.host_header ||
      (parsed.target != rest && parsed.target != "/" + std::string(rest))) {
    fail("URL not split into its parts", url);
  }
}

void check_answer(std::string_view reason, std::string_view name, std::string_view value,
                  std::string_view body) {
  agn::http_answer answer;
  answer.status = 200;
  answer.reason = std::string(reason);
  answer.headers = {{std::string(name), std::string(value)}, {"Location", std::string(value)}};
  answer.body = std::string(body);
  const std::string bytes = agn::answer_bytes(
      answer, {.date = "Thu, 24 Dec 2026 00:00:00 GMT", .connection = "close", .with_body = true});
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) fail("no end of the header block", bytes);
  if (bytes.substr(end + 4) != body) fail("body changed", bytes);
  // Status line, the two headers, Content-Length, Server, Date, X-Content-Type-Options,
  // Connection: eight lines, unless the hostile name itself was one the writer adds only when
  // the answer lacks it (Content-Length, Server, X-Content-Type-Options).
  const std::string_view head = std::string_view(bytes).substr(0, end + 2);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) fail("bare LF in the header", bytes);
    if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) fail("bare CR", bytes);
    if (head[i] == '\n') ++lines;
    if (head[i] == '\0') fail("NUL in the header", bytes);
  }
  std::string clean_name;
  for (const char c : name) {
    if (c != '\r' && c != '\n' && c != '\0') clean_name += c;
  }
  const std::size_t expected = 8 - (iequals(clean_name, "Content-Length") ? 1 : 0) -
                               (iequals(clean_name, "Server") ? 1 : 0) -
                               (iequals(clean_name, "X-Content-Type-Options") ? 1 : 0);
  if (lines != expected) fail("header lines added or lost", bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(raw), size);
  const std::vector<std::string_view> f = fields(input);
  const std::string_view target = f[0];
  check_decoding(target.substr(0, target.find('?')));
  check_routing(target, f[1]);
  check_absolute(target);
  check_answer(f[1], f[2], f[3], target);
  return 0;
}
