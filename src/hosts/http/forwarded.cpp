/*
 * Turns address text into bit ranges for matching peers and keying their networks, and reads the
 * host and port a proxy reports in its forwarding fields. Every address passes through address_of
 * and range_of, which give an IPv4 address and its IPv6-mapped form the same range, so the two
 * compare equal. read_forwarded prefers the Forwarded field and turns to the X-Forwarded values
 * only when that gives no valid host. Malformed text yields an empty optional or false, never an
 * exception from the address parser. Nothing here keeps state between calls.
 */
#include "hosts/http/forwarded.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "hosts/common/port_number.h"
#include "hosts/http/host_field.h"
#include "platform/ascii.h"

namespace agn {

namespace {

namespace ip = boost::asio::ip;

std::optional<address_range> range_of(const ip::address& address, unsigned bits) {
  address_range range;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    // The first 96 bits of a mapped address are the fixed prefix, so a shorter range would reach
    // beyond IPv4 and is refused; /104 becomes an IPv4 /8.
    if (bits < 96) return std::nullopt;
    return range_of(ip::make_address_v4(ip::v4_mapped, address.to_v6()), bits - 96);
  }
  if (address.is_v4()) {
    if (bits > 32) return std::nullopt;
    const auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), range.bytes.begin());
  } else {
    if (bits > 128) return std::nullopt;
    range.v6 = true;
    range.bytes = address.to_v6().to_bytes();
  }
  range.bits = bits;
  return range;
}

std::optional<ip::address> address_of(std::string_view text) {
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool valid_port(std::string_view text) {
  const std::optional<std::uint16_t> port = port_number(text);
  return port && *port >= 1;
}

// HOST[:PORT] as a Host field may carry it (host_field.h), with a host that is not empty and
// a port of 1-65535 when there is one: the port in it, or an empty string when there is none;
// nothing when invalid.
std::optional<std::string_view> port_of_host(std::string_view host) {
  if (host.size() > 255) return std::nullopt;
  const auto parts = split_host_field(host);
  if (!parts || parts->host.empty()) return std::nullopt;
  if (!parts->port) return std::string_view();
  if (!valid_port(*parts->port)) return std::nullopt;
  return *parts->port;
}

// Without a comma find gives npos, and substr then takes the whole list.
std::string_view first_value(std::string_view list) {
  return trim_blanks(list.substr(0, list.find(',')));
}

// The first element of a Forwarded field: its pairs, each name=value with the value a token
// or a quoted string (backslash escapes). Nothing when it is malformed.
struct forwarded_element {
  std::optional<std::string> host;
  std::optional<std::string> proto;
};

// Walks one name=value pair per turn and stops at the first comma, so later elements are not even
// checked. For host=a;proto=https, host=b it gives host a and proto https.
std::optional<forwarded_element> first_element(std::string_view text) {
  forwarded_element out;
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  while (true) {
    skip_blanks();
    const std::size_t name_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';' && text[i] != ',') ++i;
    const std::string_view name = trim_blanks(text.substr(name_start, i - name_start));
    // A pair needs a name and an equals sign, so a trailing semicolon makes the whole element
    // malformed.
    if (i >= text.size() || text[i] != '=' || name.empty()) return std::nullopt;
    ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next character literally, so an escaped quote does not end the
        // value; a backslash at the very end is malformed.
        if (c == '\\') {
          if (i >= text.size()) return std::nullopt;
          value += text[i++];
        } else {
          value += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      const std::size_t start = i;
      while (i < text.size() && text[i] != ';' && text[i] != ',' && text[i] != ' ' &&
             text[i] != '\t') {
        ++i;
      }
      value = std::string(text.substr(start, i - start));
      // An empty value is accepted only in quotes.
      if (value.empty()) return std::nullopt;
    }
    // The first host and the first proto win; repeated ones and other names are parsed but
    // dropped.
    if (ascii_iequals(name, "host") && !out.host) out.host = std::move(value);
    if (ascii_iequals(name, "proto") && !out.proto) out.proto = std::move(value);
    skip_blanks();
    if (i >= text.size() || text[i] == ',') return out;
    if (text[i] != ';') return std::nullopt;
    ++i;
  }
}

}  // namespace

std::optional<address_range> parse_address_range(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto address = address_of(text.substr(0, slash));
  if (!address) return std::nullopt;
  // Without a slash the range is the single address.
  unsigned bits = address->is_v4() ? 32 : 128;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // The end check refuses trailing characters, as in 24x; a number too large for the family,
    // such as 33 for IPv4, is refused by range_of.
    if (digits.empty() || digits.size() > 3 || ec != std::errc() ||
        end != digits.data() + digits.size()) {
      return std::nullopt;
    }
  }
  return range_of(*address, bits);
}

bool address_in_ranges(std::string_view peer, std::span<const address_range> ranges) {
  const auto address = address_of(peer);
  if (!address) return false;
  const auto self = range_of(*address, address->is_v4() ? 32 : 128);
  if (!self) return false;
  for (const address_range& range : ranges) {
    if (range.v6 != self->v6) continue;
    bool inside = true;
    // Compares only the leading range.bits bits, so host bits left set in a configured range do no
    // harm. A /12 compares byte 0 and the top four bits of byte 1; a /0 matches every peer of its
    // family.
    for (unsigned bit = 0; bit < range.bits && inside; ++bit) {
      const unsigned mask = 0x80u >> (bit % 8);
      inside = (range.bytes[bit / 8] & mask) == (self->bytes[bit / 8] & mask);
    }
    if (inside) return true;
  }
  return false;
}

std::optional<address_range> share_network(std::string_view peer, unsigned v6_prefix) {
  const auto address = address_of(peer);
  if (!address) return std::nullopt;
  auto network = range_of(*address, address->is_v4() ? 32 : 128);
  // IPv4 peers, mapped ones included, keep all 32 bits: each address is its own network.
  if (!network || !network->v6) return network;
  network->bits = std::min(v6_prefix, 128u);
  // Clears the bits past the prefix so that all peers of one network give the same bytes; with a
  // prefix of 64, bytes 8 to 15 become zero.
  for (unsigned bit = network->bits; bit < 128; ++bit) {
    network->bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return network;
}

forwarded_address read_forwarded(std::string_view forwarded, std::string_view x_forwarded_host,
                                 std::string_view x_forwarded_port) {
  forwarded_address out;
  if (!forwarded.empty()) {
    const auto element = first_element(forwarded);
    if (element && element->host) {
      if (const auto port = port_of_host(*element->host)) {
        out.host = *element->host;
        if (!port->empty()) {
          out.port = std::string(*port);
        } else if (element->proto && ascii_iequals(*element->proto, "https")) {
          out.port = "443";
        } else {
          // A missing proto counts as plain HTTP, so the port is 80 for anything but https.
          out.port = "80";
        }
        return out;
      }
    }
  }
  const std::string_view host = first_value(x_forwarded_host);
  std::optional<std::string_view> port_in_host;
  if (!host.empty()) {
    port_in_host = port_of_host(host);
    if (port_in_host) out.host = std::string(host);
  }
  const std::string_view port = first_value(x_forwarded_port);
  // A valid forwarded port goes before the one inside the host, and is taken even when no host was
  // accepted; out.host keeps its text, port included.
  if (valid_port(port)) {
    out.port = std::string(port);
  } else if (port_in_host && !port_in_host->empty()) {
    out.port = std::string(*port_in_host);
  }
  return out;
}

}  // namespace agn
