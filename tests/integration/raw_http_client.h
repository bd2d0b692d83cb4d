// A blocking loopback HTTP client on raw sockets, so that tests control every byte sent
// (half requests, oversize lines, pipelining) and see every byte answered.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace agn::testing {

struct raw_response {
  std::string head;  // status line and headers, up to and including the empty line
  std::string body;
  int status = 0;

  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const std::size_t start = pos + 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string_view line(head.data() + start, end - start);
      const std::size_t colon = line.find(':');
      if (colon == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i) {
          same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                             std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) return std::string(line.substr(colon + 2));
      }
      pos = end;
    }
    return std::nullopt;
  }

  // The head without its Date line: what two answers to the same request share.
  std::string head_without_date() const {
    const std::size_t start = head.find("\r\nDate: ");
    if (start == std::string::npos) return head;
    const std::size_t end = head.find("\r\n", start + 2);
    return head.substr(0, start) + head.substr(end);
  }

  std::string bytes() const { return head + body; }
};

class raw_connection {
 public:
  // source: the IPv4 loopback address to connect from (127.0.0.2, ...), in host order; 0: any.
  raw_connection(std::uint16_t port, bool ipv6 = false, std::uint32_t source = 0) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (source != 0) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(source);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind failed");
      }
    }
    int rc;
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~raw_connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  raw_connection(const raw_connection&) = delete;
  raw_connection& operator=(const raw_connection&) = delete;

  // False when the peer has gone (EPIPE, reset).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One answer; body_expected false for the answer to HEAD. Nothing when the connection
  // closes (or stays silent for the timeout) before a whole answer arrived.
  std::optional<raw_response> read_response(
      bool body_expected = true,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    raw_response out;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeout)) return std::nullopt;
    }
    out.head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    out.status = std::stoi(out.head.substr(9, 3));
    std::size_t length = 0;
    if (const auto text = out.header("Content-Length")) length = std::stoul(*text);
    if (body_expected) {
      while (pending_.size() < length) {
        if (!fill(timeout)) return std::nullopt;
      }
      out.body = pending_.substr(0, length);
      pending_.erase(0, length);
    }
    return out;
  }

  // True when the server closes the connection within the timeout with nothing more to
  // read (reads 0 or a reset); false when data arrives or the timeout passes.
  bool closed_within(std::chrono::milliseconds timeout) {
    if (!pending_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

  // Bytes received but not yet taken by read_response.
  const std::string& pending() const { return pending_; }

 private:
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

// A GET (or other method) request with the usual Host header.
inline std::string simple_request(std::string_view method, std::string_view target,
                                  std::uint16_t port, std::string_view extra_headers = "") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         std::string(extra_headers) + "\r\n";
}

}  // namespace agn::testing
