// What the embedded HTTP server is told: its listeners, limits, timeouts, TLS pair, the site
// it serves outside the mounts and its hooks (http_server.h says how it uses each), and what
// its hook sees of each request. A header of its own, so that the parts of the server (the
// request policy, the TLS context) read the settings without the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/common/listen_address.h"
#include "hosts/common/request_mapping.h"
#include "hosts/http/access_log.h"
#include "hosts/http/forwarded.h"
#include "hosts/http/static_files.h"
#include "shell/application.h"

namespace agn {

// One answered (or refused) request, as the server's hook sees it. The views are valid
// during the call only.
struct request_record {
  std::string_view method;          // empty when refused before the header was read
  std::string_view target;          // as sent, query included
  std::string_view remote_address;  // without port
  int status = 0;
  std::uint64_t body_bytes = 0;       // body bytes sent
  std::chrono::nanoseconds duration;  // from the request's first byte to the answer written
  bool module = false;                // the module answered it
  bool tls = false;
  const http_answer* answer = nullptr;  // the module's answer (route, failure), when module
};

struct http_server_settings {
  std::string host = "127.0.0.1";  // the plain HTTP listener (see listen_plain)
  std::uint16_t port = 8080;       // 0: the system picks a free port
  bool listen_plain = true;
  // A listening TCP socket handed over by systemd (socket activation): the plain listener
  // accepts on it (every thread on a duplicate) in place of binding host and port; -1: none.
  int inherited_listener = -1;
  std::vector<listen_address> tls_listen;  // HTTPS listeners (need tls_cert and tls_key)
  std::string tls_cert;                    // PEM certificate chain file
  std::string tls_key;                     // PEM private key file
  std::vector<std::string> mounts{std::string(default_mount)};
  unsigned threads = 0;  // 0: one per core
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds drain_timeout{10'000};
  std::chrono::milliseconds accept_pause{100};
  // How long an answer may take to be written, from the request's last byte: a client that
  // reads slowly keeps its connection no longer.
  std::chrono::milliseconds write_timeout{10'000};
  // Further connections are closed at once. 0: sized from the descriptor limit (RLIMIT_NOFILE
  // less a reserve for files and listeners).
  std::size_t max_connections = 0;
  // Connections from one network (an IPv4 address, an IPv4-mapped IPv6 peer as its IPv4
  // address; an IPv6 address by its first ipv6_share_prefix bits); further ones from it are
  // closed at once. Trusted proxies are outside it. 0: no limit of its own.
  std::size_t max_connections_per_address = 64;
  unsigned ipv6_share_prefix = 64;
  // TLS 1.2 suites as an OpenSSL cipher list; empty: ECDHE with AES-GCM or ChaCha20-Poly1305
  // only. TLS 1.3 keeps OpenSSL's suites. The server's order is used.
  std::string tls_ciphers;
  std::string tls_min_version = "1.2";  // "1.2" or "1.3"
  // Strict-Transport-Security: max-age on every HTTPS answer; none when unset.
  std::optional<std::uint32_t> hsts_seconds;
  std::size_t request_line_limit = 8 * 1024;
  std::size_t header_fields_limit = 16 * 1024;
  std::uint64_t body_limit = 1024 * 1024;
  std::optional<std::string> demo_index;  // bytes served as text/html at "/" exactly
  static_files statics;                   // the site's own files, outside the mounts
  access_log* log = nullptr;              // not owned; none when null
  // From these peers only, Forwarded / X-Forwarded-Host / X-Forwarded-Port give the host and
  // port the module sees.
  std::vector<address_range> trusted_proxies;
  std::optional<std::uint16_t> public_port;  // SERVER_PORT for every request when set
  // Called on the serving thread after each answer is written; none when empty.
  std::function<void(const request_record&)> on_request;
  // Called when a request held in the module (a hung file read) makes its thread hand its
  // other connections over, and when such a request is answered at last, from the thread
  // that sees it; none when empty.
  std::function<void(std::string_view message)> on_stall;
  // Called by reload() after the TLS pair is read again; none when empty.
  std::function<void()> on_reload;
};

// parse_listen_address into the plain listener's host and port.
void parse_listen_address(std::string_view text, http_server_settings& settings);

}  // namespace agn
