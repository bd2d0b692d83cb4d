/*
 * Opens a TCP socket for a numeric address, sets its options, binds it and, if asked, starts
 * listening. The options go on before bind, which is when address and port reuse are judged. Every
 * failed step after the address lookup ends in one lambda that closes the socket and throws; on
 * success the descriptor belongs to the caller.
 */
#include "hosts/common/posix/listen_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace agn {

int open_listen_socket(const listen_address& address, const listen_socket_options& options) {
  // AI_NUMERICHOST below refuses names, so localhost has to become an address first.
  const std::string host = address.host == "localhost" ? "127.0.0.1" : address.host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only: a listening address never waits for a name server.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    throw std::runtime_error("invalid listen address \"" + address.host + "\"");
  }
  // Frees the list on every way out, throws included; bind still reads from it.
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);

  int fd = -1;
  const auto fail = [&](std::string_view step) {
    // Read before close, which may change errno.
    const std::string reason = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot " + std::string(step) + " " + std::string(options.name) +
                             ": " + reason);
  };
  fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("open a socket for");
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail("configure");
  if (options.reuse_port && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    fail("configure");
  }
  if (options.v6_only && found->ai_family == AF_INET6 &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    fail("configure");
  }
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) fail("listen on");
  // Only a negative backlog selects SOMAXCONN; 0 is passed on as it is.
  if (options.listen && ::listen(fd, options.backlog < 0 ? SOMAXCONN : options.backlog) != 0)
    fail("listen on");
  return fd;
}

bool is_ipv6_socket(int fd) {
  // sockaddr_storage has room for either family. A failing getsockname gives false, the same as an
  // IPv4 socket.
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0 &&
         bound.ss_family == AF_INET6;
}

}  // namespace agn
