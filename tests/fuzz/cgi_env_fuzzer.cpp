// Fuzzes the CGI environment mapping: the input is an environment block, "NAME=VALUE" entries
// separated by NUL bytes as the kernel hands them to a CGI program. The request and the
// answer in CGI form are then checked by check_cgi_request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cgi_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (std::size_t pos = 0; pos < in.size() && entries.size() < 64;) {
    const std::size_t end = std::min(in.find('\0', pos), in.size());
    // An entry without "=" is no variable; the lookup must skip it.
    entries.emplace_back(in.substr(pos, end - pos));
    pos = end + 1;
  }
  agn::fuzz::check_cgi_request(entries);
  return 0;
}
