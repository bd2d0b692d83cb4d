/*
 * Splits the text of a listen address into host and port and checks both without any name lookup.
 * The port goes through port_number and the host through Asio's address parser, and every refusal
 * quotes the whole text.
 */
#include "hosts/common/listen_address.h"

#include <boost/asio/ip/address.hpp>
#include <stdexcept>

#include "hosts/common/port_number.h"

namespace agn {

namespace net = boost::asio;

listen_address parse_listen_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw std::invalid_argument("invalid listen address \"" + std::string(text) +
                                  "\": expected [ADDRESS]:PORT");
    }
    // In "[::1]:80" close is 4, so the host is the three characters from 1 and the port starts at
    // 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets, such as "::1:80", where address and
    // port cannot be told apart.
    if (colon == std::string_view::npos ||
        text.substr(0, colon).find(':') != std::string_view::npos) {
      throw std::invalid_argument("invalid listen address \"" + std::string(text) +
                                  "\": expected HOST:PORT or [ADDRESS]:PORT");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const std::optional<std::uint16_t> value = port_number(port);
  if (!value) {
    throw std::invalid_argument("invalid port in listen address \"" + std::string(text) + "\"");
  }
  boost::system::error_code address_error;
  // localhost is the one name let through; make_address fails for others.
  if (host != "localhost") net::ip::make_address(std::string(host), address_error);
  if (host.empty() || address_error) {
    throw std::invalid_argument("invalid host in listen address \"" + std::string(text) +
                                "\": give an IP address or localhost");
  }
  return {std::string(host), *value};
}

}  // namespace agn
