// Finding the first of a few bytes in a text eight bytes at a time, for the scans that run over
// every byte of a query or a page.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace agn {

// The position of the first byte of text, from `from` on, that is one of chars[0..count), or
// text.size(). A byte equal to c is a zero byte of word ^ c..c; the zero-byte test marks every
// true zero byte and, through a borrow, possibly bytes above one, never below: the lowest mark
// is a true match, and on a little-endian machine the lowest byte comes first in the text.
inline std::size_t find_first_byte_of(std::string_view text, std::size_t from,
                                      const unsigned char* chars, std::size_t count) {
  std::size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    while (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      std::uint64_t marks = 0;
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t x = word ^ (ones * chars[k]);
        marks |= (x - ones) & ~x & highs;
      }
      if (marks != 0) return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
      i += 8;
    }
  }
  for (; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    for (std::size_t k = 0; k < count; ++k) {
      if (byte == chars[k]) return i;
    }
  }
  return i;
}

}  // namespace agn
