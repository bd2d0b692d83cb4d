/*
 * Reads a list of transfer codings in one pass from left to right. The skip functions take a
 * position and return the one after what they passed, so a token that ends where it began is
 * missing. The names are views into list, whose characters must outlive them.
 */
#include "hosts/http/transfer_codings.h"

#include <cstddef>

namespace agn {

namespace {

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

std::size_t skip_token(std::string_view text, std::size_t at) {
  while (at < text.size() && token_char(text[at])) ++at;
  return at;
}

// A quoted-string starting at at (RFC 9110, 5.6.4): where it ends, or npos when it does not.
std::size_t skip_quoted(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return std::string_view::npos;
  for (++at; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') return at + 1;
    // The byte after a backslash is stepped over, so an escaped quote does not end the string; a
    // backslash at the very end is malformed.
    if (c == '\\') {
      if (++at == text.size()) return std::string_view::npos;
    } else if (c < 0x20 && c != '\t') {
      return std::string_view::npos;
    } else if (c == 0x7f) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Appends to names without clearing it, and codings read before a malformed one stay there when
// the result is false. For gzip;a="x,y", chunked it adds gzip with parameters and chunked without;
// the quoted comma does not split the list.
bool read_transfer_codings(std::string_view list, std::vector<transfer_coding>& names) {
  std::size_t at = 0;
  while (true) {
    at = skip_blanks(list, at);
    if (at == list.size()) return true;
    if (list[at] == ',') {
      ++at;
      continue;
    }
    const std::size_t name_end = skip_token(list, at);
    if (name_end == at) return false;
    transfer_coding element{list.substr(at, name_end - at), false};
    at = skip_blanks(list, name_end);
    while (at < list.size() && list[at] == ';') {
      element.parameters = true;
      at = skip_blanks(list, at + 1);
      const std::size_t key_end = skip_token(list, at);
      // No blank may stand before the equals sign, nor after it, where the value must start at
      // once.
      if (key_end == at || key_end == list.size() || list[key_end] != '=') return false;
      at = key_end + 1;
      const std::size_t value_end =
          at < list.size() && list[at] == '"' ? skip_quoted(list, at) : skip_token(list, at);
      // An empty token fails here, but an empty quoted string passes, as its two quotes move the
      // position.
      if (value_end == std::string_view::npos || value_end == at) return false;
      at = skip_blanks(list, value_end);
    }
    names.push_back(element);
    if (at == list.size()) return true;
    if (list[at] != ',') return false;
    ++at;
  }
}

}  // namespace agn
