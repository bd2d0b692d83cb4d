// A FastCGI client for the tests that speak to the responder over real sockets: the records
// of a request, and a connection that reads the STDOUT text of one answer.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fcgi_wire.h"

namespace agn::testing {

enum : unsigned char { begin_request = 1, end_request = 3, params = 4, stdin_ = 5, stdout_ = 6 };

using fcgi_params = std::map<std::string, std::string>;

inline std::string begin(bool keep_connection = false) {
  return fcgi_wire::begin(1, keep_connection);
}

// The records of a whole request after its BEGIN_REQUEST: its parameters and an empty body.
inline std::string rest_of_request(const fcgi_params& p) {
  std::string pairs;
  for (const auto& [name, value] : p) pairs += fcgi_wire::pair(name, value);
  return fcgi_wire::record(params, pairs) + fcgi_wire::record(params, "") +
         fcgi_wire::record(stdin_, "");
}

// The parameters of a launch as a front server passes them.
inline fcgi_params launch(std::string path_info, std::string query = "",
                          std::string method = "GET") {
  return {{"REQUEST_METHOD", std::move(method)}, {"SCRIPT_NAME", "/ardenocgi/AGnGener.dll"},
          {"PATH_INFO", std::move(path_info)},   {"QUERY_STRING", std::move(query)},
          {"HTTP_HOST", "srv.example:8443"},     {"SERVER_PORT", "8443"}};
}

// Owns one blocking socket from construction to destruction. Send records first, then take the
// answers in order. The constructors throw std::runtime_error when nothing accepts the connection,
// which also serves to check that a server has stopped listening.
class fcgi_client {
 public:
  explicit fcgi_client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A destructor does not run for an object whose constructor throws, so the socket is closed
    // here before the throw.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  explicit fcgi_client(const std::string& unix_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() adds no terminator; the zeroed address and the byte held back keep the path
    // terminated.
    unix_path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~fcgi_client() { ::close(fd_); }

  bool send(std::string_view bytes) {
    // MSG_NOSIGNAL makes a send to a closed connection return an error instead of ending the test
    // process with SIGPIPE.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // The STDOUT bytes up to END_REQUEST; nothing when the connection ends first or the whole
  // answer has not come within limit.
  std::optional<std::string> answer(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // One deadline covers the whole answer, so many small records cannot stretch the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string out;
    for (;;) {
      std::string header;
      if (!read_exactly(8, header, end)) return std::nullopt;
      const std::size_t length =
          static_cast<unsigned char>(header[4]) << 8 | static_cast<unsigned char>(header[5]);
      std::string content;
      // Padding is read along with the content and then dropped; left in the socket, it would be
      // taken for the next header.
      if (!read_exactly(length + static_cast<unsigned char>(header[6]), content, end)) {
        return std::nullopt;
      }
      if (header[1] == stdout_) out += content.substr(0, length);
      if (header[1] == end_request) return out;
    }
  }

  // True when the server closes the connection within limit.
  bool closed_within(std::chrono::milliseconds limit) {
    // Consumes a byte if one is waiting, and then reports false, so call it only when no further
    // answer is due. A reset counts as closed.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  bool read_exactly(std::size_t n, std::string& out, std::chrono::steady_clock::time_point end) {
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      // Asking for no more than what is missing leaves the following record in the socket for the
      // next call.
      const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
  int fd_ = -1;
};

}  // namespace agn::testing
