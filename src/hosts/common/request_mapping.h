// From an HTTP request target to the module's request_data, and to the answer for it (the
// head's bytes are written by answer_writer.h). The HTTP server and `render` both go through
// these functions, so the two give the same answer for the same request.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hosts/common/answer_writer.h"
#include "shell/application.h"

namespace agn {

// The extension's address when no mount is configured.
inline constexpr std::string_view default_mount = "/ardenocgi/AGnGener.dll";

// Percent-decodes a request path as the Windows web server does before it calls an extension
// ("+" stays "+"). Nothing for an escape that is not "%" and two hexadecimal digits, or for a
// path that decodes to a NUL byte: such requests are answered 400.
std::optional<std::string> decode_request_path(std::string_view path);

// The mount that a decoded path falls under: the path equals it or continues with "/",
// letters A-Z compared without regard to case. Nothing when no mount matches.
struct mount_match {
  std::string url;        // the mount as written in the request
  std::string path_info;  // the rest of the path
};
std::optional<mount_match> match_mount(std::string_view decoded_path,
                                       std::span<const std::string> mounts);

// A request as it reaches the module, or the host's own answer for it.
struct routed_request {
  enum class kind { module, not_found, bad_request };
  kind outcome = kind::not_found;
  request_data data;         // for kind::module
  std::string decoded_path;  // for kind::module and kind::not_found
};

// Splits an origin-form target at its first "?" (the query kept exactly as sent), decodes the
// path and matches it against the mounts. http_host and server_port are copied as given.
routed_request route_request(std::string_view method, std::string_view target,
                             std::string_view http_host, std::string_view server_port,
                             std::span<const std::string> mounts);
// The same into routed, whose strings keep their buffers from one request to the next.
void route_request(routed_request& routed, std::string_view method, std::string_view target,
                   std::string_view http_host, std::string_view server_port,
                   std::span<const std::string> mounts);

// An absolute http or https URL, split as a client would send it.
struct absolute_url {
  bool https = false;
  std::string host_header;  // HOST[:PORT] as written
  std::string port;         // the port, or "80" / "443" when absent
  std::string target;       // path and query, "/" when the URL has no path; no fragment
};

// Reads "http[s]://HOST[:PORT][/PATH][?QUERY][#FRAGMENT]"; throws std::invalid_argument with
// the reason for anything else (no scheme, empty host, bad port, blanks or control bytes).
absolute_url parse_absolute_url(std::string_view url);

// The answer every host gives to a routed request: the module's for a request under a mount,
// the host's own 404 or 400 page otherwise. Never throws.
http_answer answer_request(web_application& app, const routed_request& routed) noexcept;
// The same into answer, replacing an earlier request's answer and keeping its memory.
void answer_request(web_application& app, const routed_request& routed,
                    http_answer& answer) noexcept;

}  // namespace agn
