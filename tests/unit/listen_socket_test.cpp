/*
 * Opens real sockets with open_listen_socket and asks the kernel what came out, so the checks rest
 * on the descriptor's state and not on the options passed in. Port 0 has the system choose a free
 * port, and port_of reads it back, which also gives the second test an occupied address. Failures
 * arrive as exceptions, whose text failure_of hands to the comparison.
 */
#include "hosts/common/posix/listen_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace agn {
namespace {

int int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

// Zeroed storage makes a failed getsockname read as port 0, which the first test's check for a
// non-zero port catches. The port is stored in network byte order, hence ntohs.
std::uint16_t port_of(int fd) {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                           : reinterpret_cast<sockaddr_in&>(bound).sin_port);
}

// An open that succeeds is closed again and gives "", which then shows up as a mismatch with the
// expected message.
std::string failure_of(const listen_address& address, const listen_socket_options& options) {
  try {
    ::close(open_listen_socket(address, options));
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(ListenSocket, SetsTheOptionsAsked) {
  struct row {
    const char* host;
    listen_socket_options options;
    bool listening;
  };
  const row rows[] = {
      {"localhost", {.name = "a"}, true},
      {"127.0.0.1", {.name = "a", .reuse_port = true}, true},
      {"127.0.0.1", {.name = "a", .listen = false}, false},
      // Last: a machine without IPv6 skips them.
      {"::1", {.name = "a", .v6_only = true}, true},
      {"::1", {.name = "a"}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.host) + (r.options.reuse_port ? " reuse_port" : "") +
                 (r.options.v6_only ? " v6_only" : "") + (r.listening ? "" : " bound only"));
    int fd = -1;
    try {
      fd = open_listen_socket({r.host, 0}, r.options);
    } catch (const std::runtime_error& e) {
      // The skip returns from the whole test, not just from this row; a failure on another host is
      // thrown on.
      if (std::string(r.host) == "::1") GTEST_SKIP() << "no IPv6 loopback: " << e.what();
      throw;
    }
    EXPECT_NE(port_of(fd), 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEPORT) != 0, r.options.reuse_port);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN) != 0, r.listening);
    if (std::string(r.host) == "::1" && r.options.v6_only) {
      EXPECT_NE(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    }
    ::close(fd);
  }
}

// A port that a socket without SO_REUSEPORT holds is refused, naming the address as the caller
// does; so is a host that is no address.
TEST(ListenSocket, FailuresNameTheAddress) {
  // The name below says "port N" literally: the message repeats the name, so the expected text
  // holds whatever port the system chose.
  const int held = open_listen_socket({"127.0.0.1", 0}, {.name = "held"});
  const std::uint16_t port = port_of(held);
  EXPECT_EQ(failure_of({"127.0.0.1", port}, {.name = "127.0.0.1 port N", .reuse_port = true}),
            "cannot listen on 127.0.0.1 port N: Address already in use");
  ::close(held);
  EXPECT_EQ(failure_of({"example.org", 80}, {.name = "x"}),
            "invalid listen address \"example.org\"");
}

}  // namespace
}  // namespace agn
