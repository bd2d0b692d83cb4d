/*
 * Fills in the plain listener's address from text.
 */
#include "hosts/http/http_settings.h"

#include <utility>

namespace agn {

void parse_listen_address(std::string_view text, http_server_settings& settings) {
  // Parsed before either assignment, so a throw here leaves settings unchanged.
  listen_address address = parse_listen_address(text);
  settings.host = std::move(address.host);
  settings.port = address.port;
}

}  // namespace agn
