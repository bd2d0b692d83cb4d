/*
 * Decides who answers a request and whether its connection stays open. route fills routed, then
 * either leaves the answer to the module (true) or writes the host's own (false). frame reads the
 * outcome that route left in routed, so it runs after route.
 */
#include "hosts/http/request_policy.h"

#include <optional>
#include <utility>

#include "hosts/http/forwarded.h"

namespace agn {

request_policy::request_policy(const http_server_settings& settings) : settings_(settings) {
  if (settings_.public_port) public_port_text_ = std::to_string(*settings_.public_port);
}

bool request_policy::trusts(std::string_view peer) const {
  return !settings_.trusted_proxies.empty() && address_in_ranges(peer, settings_.trusted_proxies);
}

bool request_policy::route(const request_fields& request, std::string_view listener_port,
                           bool trusted, routed_request& routed, http_answer& answer) const {
  route_request(routed, request.method, request.target, request.host, listener_port,
                settings_.mounts);
  switch (routed.outcome) {
    case routed_request::kind::module: {
      if (trusted) {
        forwarded_address forwarded =
            read_forwarded(request.forwarded, request.x_forwarded_host, request.x_forwarded_port);
        // Each part replaces what route_request set only when the proxy sent it, so a forwarded
        // host without a port leaves server_port alone.
        if (forwarded.host) routed.data.http_host = std::move(*forwarded.host);
        if (forwarded.port) routed.data.server_port = std::move(*forwarded.port);
      }
      // Comes after the forwarded port so that it wins: with public_port 443 and a proxy naming
      // 8080, the module sees 443.
      if (settings_.public_port) routed.data.server_port = public_port_text_;
      return true;
    }
    case routed_request::kind::not_found:
      // Tried before the static files, so a mount that covers "/" does not replace the demo index.
      if (settings_.demo_index && routed.decoded_path == "/") {
        answer = http_answer{};
        answer.body = *settings_.demo_index;
        answer.headers = {{"Content-Type", "text/html"},
                          {"Content-Length", std::to_string(answer.body.size())}};
        return false;
      }
      if (std::optional<http_answer> file =
              settings_.statics.answer_for(request.method, routed.decoded_path)) {
        answer = std::move(*file);
        return false;
      }
      answer = host_page(404);
      return false;
    case routed_request::kind::bad_request:
      break;
  }
  answer = host_page(400);
  return false;
}

bool request_policy::frame(const request_fields& request, const routed_request& routed,
                           bool closing, wire_options& wire) {
  // A bad request ends the connection; a 404 does not.
  const bool keep_alive =
      request.keep_alive && routed.outcome != routed_request::kind::bad_request && !closing;
  wire.with_body = request.method != "HEAD";
  if (!keep_alive) {
    wire.connection = "close";
  } else if (request.version < 11) {
    wire.connection = "keep-alive";
  } else {
    // HTTP/1.1 connections persist by default; clearing also drops a value left in wire by an
    // earlier answer.
    wire.connection.clear();
  }
  return keep_alive;
}

}  // namespace agn
