// FastCGI records as a front server writes them, for the tests that feed the responder: a
// record, a name-value pair of PARAMS and a BEGIN_REQUEST.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agn::testing::fcgi_wire {

// Version 1, the type, the request id, the content, then `padding` bytes of 0xEE.
inline std::string record(unsigned char type, std::string_view content, int id = 1,
                          int padding = 0) {
  std::string out;
  out += '\x01';
  out += static_cast<char>(type);
  out += static_cast<char>(id >> 8);
  out += static_cast<char>(id & 0xFF);
  out += static_cast<char>(content.size() >> 8);
  out += static_cast<char>(content.size() & 0xFF);
  out += static_cast<char>(padding);
  out += '\0';
  out += content;
  out.append(static_cast<std::size_t>(padding), '\xEE');
  return out;
}

// A length of a name or a value: one byte below 128, else four with the top bit set (always
// four with long_form, which a writer may choose).
inline std::string length(std::size_t n, bool long_form = false) {
  if (n < 128 && !long_form) return std::string(1, static_cast<char>(n));
  return {static_cast<char>(0x80 | (n >> 24)), static_cast<char>((n >> 16) & 0xFF),
          static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

inline std::string pair(std::string_view name, std::string_view value, bool long_form = false) {
  return length(name.size(), long_form) + length(value.size(), long_form) + std::string(name) +
         std::string(value);
}

// BEGIN_REQUEST (type 1) with its role (1, the responder) and the keep-connection flag.
inline std::string begin(int id = 1, bool keep = false, int role = 1) {
  const char content[8] = {0, static_cast<char>(role), keep ? '\x01' : '\0', 0, 0, 0, 0, 0};
  return record(1, std::string_view(content, 8), id);
}

}  // namespace agn::testing::fcgi_wire
