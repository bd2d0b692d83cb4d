// The system calls of the FastCGI responder's sockets that are no part of its state: a Unix
// socket opened, an inherited socket checked, an answer written, a peer's address read.
#pragma once

#include <sys/socket.h>

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace agn::fcgi_serving {

// The listening socket a FastCGI process manager hands over (FCGI_LISTENSOCK_FILENO).
constexpr int listen_socket_fileno = 0;

// what, with the reason errno gives.
std::runtime_error system_failure(const std::string& what);

// A listening Unix socket at path (a socket file left there is replaced), open to every user
// (the folder's rights decide); throws std::invalid_argument for a path too long,
// std::runtime_error when it cannot listen.
int open_unix_socket(const std::string& path, int backlog);

bool is_listening_socket(int fd);

// Writes every piece, in order, with as few system calls as the socket allows; waits when
// its buffer is full, for at most 10 s (serve's default write time) each time. False when the
// connection failed (the front server went away or took nothing for that long, or the stop
// closed it).
bool write_pieces(int fd, std::span<const std::string_view> pieces);

// A peer's address as text, an IPv4 address mapped into IPv6 as IPv4.
std::string peer_text(const sockaddr_storage& peer);

}  // namespace agn::fcgi_serving
