// Which answer a request that the request front has read gets, and how its connection goes
// on: the HTTP server's policy as plain inputs and outputs, with no socket in sight.
//
// - A peer among the trusted proxies may say, through Forwarded or X-Forwarded-Host and
//   X-Forwarded-Port, the host and port the client asked for; the module sees those.
// - A public port, when set, is the port the module sees for every request.
// - Outside the mounts, "/" exactly is the demo index when there is one, and a path under a
//   static mount is that file; anything else is the host's own 404 (400 for a target that
//   does not decode).
// - The connection stays open when the client asks for it and the request was well formed,
//   and not once the server stops with nothing more from the client arrived.
#pragma once

#include <string>
#include <string_view>

#include "hosts/common/answer_writer.h"
#include "hosts/common/request_mapping.h"
#include "hosts/http/http_settings.h"

namespace agn {

// The parts of a request that the policy reads.
struct request_fields {
  std::string_view method = {};
  std::string_view target = {};
  std::string_view host = {};  // the Host field
  // Read only from a trusted peer; the server may leave them empty for any other.
  std::string_view forwarded = {};
  std::string_view x_forwarded_host = {};
  std::string_view x_forwarded_port = {};
  unsigned version = 11;   // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keep_alive = true;  // what the version and the Connection field ask for
};

class request_policy {
 public:
  // The settings are kept by reference: they outlive the policy.
  explicit request_policy(const http_server_settings& settings);

  // Whether what the peer (an address without port) says in Forwarded and X-Forwarded-* is
  // taken.
  bool trusts(std::string_view peer) const;

  // Routes the request into routed (whose buffers are reused), as sent to listener_port, from
  // a trusted peer or not. True when the module is to answer it, with routed.data; false when
  // the host answers it itself, with answer.
  bool route(const request_fields& request, std::string_view listener_port, bool trusted,
             routed_request& routed, http_answer& answer) const;

  // How the answer to a routed request goes out (all of wire but its date); closing: the
  // server stops and nothing of a further request has arrived. True when the connection
  // stays open after it.
  static bool frame(const request_fields& request, const routed_request& routed, bool closing,
                    wire_options& wire);

 private:
  const http_server_settings& settings_;
  std::string public_port_text_;
};

}  // namespace agn
