// A listening address as the command line gives it: "HOST:PORT" or "[V6]:PORT", the host an
// IP address or localhost, port 0 asking the system for a free one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agn {

struct listen_address {
  std::string host;  // an IPv4 or IPv6 address (no brackets), or "localhost"
  std::uint16_t port = 0;
};

// Throws std::invalid_argument naming the text and what is wrong with it.
listen_address parse_listen_address(std::string_view text);

}  // namespace agn
