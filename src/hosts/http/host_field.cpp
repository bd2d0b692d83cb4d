#include "hosts/http/host_field.h"

#include <array>
#include <boost/asio/ip/address_v6.hpp>
#include <string>

namespace agn {

namespace {

constexpr bool alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool hex_digit(char c) {
  return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool unreserved(char c) {
  return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr bool sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The bytes a reg-name takes as they are, looked up rather than tested one class after another:
// every request's Host goes through here.
constexpr std::array<bool, 256> name_bytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = unreserved(static_cast<char>(c)) || sub_delim(static_cast<char>(c));
  }
  return table;
}();

// reg-name = *( unreserved / pct-encoded / sub-delims ); an IPv4 address is one too.
bool reg_name(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (name_bytes[static_cast<unsigned char>(c)]) continue;
    if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) && hex_digit(text[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// IP-literal without its brackets: IPv6address / IPvFuture ("v" 1*HEXDIG "." 1*( unreserved
// / sub-delims / ":" )).
bool ip_literal(std::string_view inner) {
  if (!inner.empty() && (inner.front() == 'v' || inner.front() == 'V')) {
    const std::size_t dot = inner.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inner.size()) return false;
    for (char c : inner.substr(1, dot - 1)) {
      if (!hex_digit(c)) return false;
    }
    for (char c : inner.substr(dot + 1)) {
      if (!unreserved(c) && !sub_delim(c) && c != ':') return false;
    }
    return true;
  }
  // The address parser also takes a zone ("%eth0"), which RFC 3986 does not.
  if (inner.empty() || inner.find('%') != std::string_view::npos) return false;
  for (char c : inner) {
    if (!hex_digit(c) && c != ':' && c != '.') return false;
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(std::string(inner), ec);
  return !ec;
}

}  // namespace

std::optional<host_parts> split_host_field(std::string_view text) {
  host_parts parts;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || !ip_literal(text.substr(1, close - 1))) {
      return std::nullopt;
    }
    parts.host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    const std::size_t colon = text.find(':');
    parts.host = text.substr(0, colon);
    if (!reg_name(parts.host)) return std::nullopt;
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (rest.empty()) return parts;
  if (rest.front() != ':') return std::nullopt;
  for (char c : rest.substr(1)) {
    if (!digit(c)) return std::nullopt;
  }
  parts.port = rest.substr(1);
  return parts;
}

}  // namespace agn
