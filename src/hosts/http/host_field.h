// The Host field's value, and a forwarded host, checked as RFC 9112 (3.2) and RFC 3986
// (3.2.2, 3.2.3) define it: uri-host [ ":" port ], where uri-host is an IP-literal in
// brackets (an IPv6 address without zone, or an IPvFuture), an IPv4 address or a reg-name
// (unreserved characters, sub-delims and %HH escapes), and port is any run of digits.
#pragma once

#include <optional>
#include <string_view>

namespace agn {

struct host_parts {
  std::string_view host;                 // brackets kept
  std::optional<std::string_view> port;  // the digits after ":", when there is a ":"
};

// Nothing when text is no uri-host [ ":" port ]. An empty text is an empty reg-name, which
// RFC 9112 lets a client send when the target has no authority.
std::optional<host_parts> split_host_field(std::string_view text);

}  // namespace agn
