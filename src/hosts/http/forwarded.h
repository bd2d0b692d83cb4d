// The address a request was sent to when it comes through a reverse proxy: which peers are
// trusted to say so (address ranges), and what they say (RFC 7239 Forwarded, else the
// X-Forwarded-Host and X-Forwarded-Port fields). Pure functions; the server applies them to
// requests from trusted peers only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace agn {

// An IPv4 or IPv6 network: an address and how many of its leading bits count.
struct address_range {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  unsigned bits = 0;
  friend bool operator==(const address_range&, const address_range&) = default;
};

// "ADDR" (every bit counts) or "ADDR/BITS", IPv4 dotted or IPv6 (no brackets); an IPv4-mapped
// IPv6 address ("::ffff:10.0.0.1/104") is read as the IPv4 range it maps. Nothing for
// anything else.
std::optional<address_range> parse_address_range(std::string_view text);

// Whether the peer's address (any text parse_address_range takes without "/BITS") lies in one
// of the ranges; an IPv4-mapped IPv6 peer counts as its IPv4 address.
bool address_in_ranges(std::string_view peer, std::span<const address_range> ranges);

// The network a peer counts under in a per-address share: an IPv4 address whole (an IPv4-mapped
// IPv6 one as its IPv4 address), an IPv6 address by its first v6_prefix bits (at most 128), the
// bits past them zero: one IPv6 host commonly holds a whole /64. Nothing for what is no address.
std::optional<address_range> share_network(std::string_view peer, unsigned v6_prefix);

// What a trusted proxy says the client asked for; each part nothing when not said.
struct forwarded_address {
  std::optional<std::string> host;  // as a Host header: HOST or HOST:PORT
  std::optional<std::string> port;  // decimal, 1-65535
  friend bool operator==(const forwarded_address&, const forwarded_address&) = default;
};

// From the first Forwarded field's first element: host= (a token or a quoted string) gives
// the host, and the port in it; without one, proto= gives 443 for https and 80 for http,
// and a host without either means 80. Without host= there, X-Forwarded-Host's first value
// gives the host and X-Forwarded-Port's first value the port (else the port in that host).
// A host that is no valid HOST[:PORT] and a port that is no valid port count as not said.
forwarded_address read_forwarded(std::string_view forwarded, std::string_view x_forwarded_host,
                                 std::string_view x_forwarded_port);

}  // namespace agn
