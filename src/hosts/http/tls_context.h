// The TLS context every HTTPS listener's connections begin with, read from the settings' pair:
// made at the start and again at each reload, while open connections keep the one they began
// with.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "hosts/http/http_settings.h"

namespace agn {

// The TLS policy: TLS 1.2 (or 1.3 only) and later, the server's order of suites, no
// compression and no renegotiation. Sessions resume from a cache in the context rather than
// from tickets: a ticket key would live as long as the process and could decrypt every
// session resumed with it, while the cache's entries expire and a reload starts a new one.
// Throws std::runtime_error for a pair that cannot be read or does not match, an unknown
// version or a cipher list without a suite.
std::shared_ptr<boost::asio::ssl::context> load_tls_context(const http_server_settings& s);

}  // namespace agn
