// ASCII text in a code page that keeps ASCII as it is has the same bytes before and after the
// conversion, so the answer's ASCII parts are written without converting them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/code_page.h"

namespace agn {

// No byte of the text has its high bit set.
inline bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t seen = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    seen |= word;
  }
  for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
  return (seen & 0x8080808080808080u) == 0;
}

// Every ASCII character converts to its own byte both ways: not so for a page with two bytes
// per character or one that codes letters otherwise.
inline bool code_page_keeps_ascii(const code_page& ansi) {
  std::string all(128, '\0');
  for (std::size_t c = 0; c < all.size(); ++c) all[c] = static_cast<char>(c);
  try {
    return ansi.widen(all) == all && ansi.narrow(all) == all;
  } catch (...) {
    return false;
  }
}

}  // namespace agn
