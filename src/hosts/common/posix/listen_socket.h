// The listening TCP sockets of serve, FastCGI and the status listener, set up in one place:
// close-on-exec, SO_REUSEADDR (a restart binds while old connections are in TIME_WAIT), and
// on request SO_REUSEPORT and IPV6_V6ONLY. POSIX only.
#pragma once

#include <string_view>

#include "hosts/common/listen_address.h"

namespace agn {

struct listen_socket_options {
  // How the failure messages name the address ("127.0.0.1 port 8080", "127.0.0.1:9000").
  std::string_view name = {};
  bool reuse_port = false;  // SO_REUSEPORT: further sockets may bind the same address and port
  bool v6_only = false;     // IPV6_V6ONLY for an IPv6 address; otherwise the system's default
  bool listen = true;       // false: bound only (a probe that picks and holds the port)
  int backlog = -1;         // -1: the system's largest (SOMAXCONN)
};

// A TCP socket bound to the address ("localhost" is 127.0.0.1) and listening; returns its
// descriptor. Throws std::runtime_error: "invalid listen address \"HOST\"" for a host that is
// no IP address, else "cannot open a socket for NAME: REASON", "cannot configure NAME: REASON"
// or "cannot listen on NAME: REASON".
int open_listen_socket(const listen_address& address, const listen_socket_options& options);

// Whether the socket is an IPv6 one, as an acceptor that takes it over must know.
bool is_ipv6_socket(int fd);

}  // namespace agn
