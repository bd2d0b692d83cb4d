// Fuzzes the INI reader: the input is a file's bytes, preceded by two length bytes that carve
// a section and a key name out of it; names found in the file itself are tried too. Besides
// crashes it checks what every answer must hold: valid UTF-8, at most 2047 UTF-16 units, and
// the same answer for names given in upper case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/code_page.h"
#include "platform/profile_ini.h"

namespace {

// UTF-16 units of valid UTF-8 text, or -1 when it is not valid UTF-8.
long utf16_units(std::string_view s) {
  long units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = lead < 0x80   ? 1
                      : lead < 0xC2 ? 0
                      : lead < 0xE0 ? 2
                      : lead < 0xF0 ? 3
                      : lead < 0xF5 ? 4
                                    : 0;
    if (len == 0 || i + len > s.size()) return -1;
    std::uint32_t cp = len == 1 ? lead : lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return -1;
      cp = cp << 6 | (c & 0x3F);
    }
    const std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void check(std::string_view file, const agn::code_page& ansi, std::string_view section,
           std::string_view key) {
  const std::string got = agn::profile_lookup(file, ansi, section, key, "");
  const long units = utf16_units(got);
  if (units < 0 || units > static_cast<long>(agn::profile_value_limit)) std::abort();
  if (agn::profile_lookup(file, ansi, ascii_upper(section), ascii_upper(key), "") != got)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto ansi = agn::code_page::open("windows-1252");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() < 2) return 0;
  const std::size_t section_len = static_cast<unsigned char>(input[0]) % 16;
  const std::size_t key_len = static_cast<unsigned char>(input[1]) % 16;
  const std::string_view file = input.substr(2);
  check(file, *ansi, file.substr(0, section_len),
        file.substr(std::min(section_len, file.size()), key_len));
  check(file, *ansi, "WebSite", "Path");

  // The first header of the file and the first key line after it, as they are written.
  const std::size_t open = file.find('[');
  const std::size_t close = file.find(']', open == file.npos ? file.size() : open);
  if (open != file.npos && close != file.npos) {
    const std::string_view section = file.substr(open + 1, close - open - 1);
    const std::size_t eq = file.find('=', close);
    const std::size_t line = file.find_last_of("\r\n", eq == file.npos ? file.npos : eq);
    if (eq != file.npos && line != file.npos && line > close)
      check(file, *ansi, section, file.substr(line + 1, eq - line - 1));
    check(file, *ansi, section, "Path");
  }
  return 0;
}
