// Fuzzes the FastCGI parameter mapping: the input is a FastCGI PARAMS stream (name-value
// pairs, each length one byte below 128 or four bytes with the high bit set), decoded the way
// a responder library hands the pairs on ("NAME=VALUE", NUL ends a C string). The request and
// the answer in CGI form are then checked by check_cgi_request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cgi_checks.h"

namespace {

bool read_length(std::string_view& in, std::size_t& length) {
  if (in.empty()) return false;
  const auto first = static_cast<unsigned char>(in[0]);
  if (first < 0x80) {
    length = first;
    in.remove_prefix(1);
    return true;
  }
  if (in.size() < 4) return false;
  length = (std::size_t{first} & 0x7F) << 24 |
           std::size_t{static_cast<unsigned char>(in[1])} << 16 |
           std::size_t{static_cast<unsigned char>(in[2])} << 8 | static_cast<unsigned char>(in[3]);
  in.remove_prefix(4);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  while (!in.empty() && entries.size() < 64) {
    std::size_t name_length = 0;
    std::size_t value_length = 0;
    if (!read_length(in, name_length) || !read_length(in, value_length)) break;
    if (name_length > in.size() || value_length > in.size() - name_length) break;
    std::string entry(in.substr(0, name_length));
    entry += '=';
    entry += in.substr(name_length, value_length);
    in.remove_prefix(name_length + value_length);
    // The library's strings end at a NUL, as getenv-style readers see them.
    entries.push_back(entry.substr(0, entry.find('\0')));
  }
  agn::fuzz::check_cgi_request(entries);
  return 0;
}
