// Finding the first of a few bytes in a text eight bytes at a time, for the scans that run over
// every byte of a query or a page.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace agn {

// The bytes b with (b | set_bits) == value: value alone when set_bits is 0, or value and the
// byte without one of its bits, so that one test finds two bytes that differ in that bit.
struct byte_pattern {
  unsigned char set_bits;
  unsigned char value;
  constexpr bool matches(unsigned char byte) const { return (byte | set_bits) == value; }
};

// The position of the first byte of text, from `from` on, that matches one of Patterns (with
// NonAscii, or is from 0x80 up), or text.size(). A byte equal to c is a zero byte of word ^ c..c;
// the zero-byte test marks every true zero byte and, through a borrow, possibly bytes above one,
// never below: the lowest mark is a true match, and on a little-endian machine the lowest byte
// comes first in the text.
template <bool NonAscii, byte_pattern... Patterns>
std::size_t find_first_matching(std::string_view text, std::size_t from) {
  std::size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    const auto marks_of = [](std::uint64_t word, byte_pattern p) {
      const std::uint64_t x = (word | (ones * p.set_bits)) ^ (ones * p.value);
      return (x - ones) & ~x & highs;
    };
    // Sixteen bytes a step in the compiler's vector type (GCC and Clang, which every build here
    // uses; plain registers where the machine has no vector unit): each lane of a match is all
    // ones, read back as two words.
    using bytes16 = unsigned char __attribute__((vector_size(16)));
    while (text.size() - i >= 16) {
      bytes16 chunk;
      std::memcpy(&chunk, text.data() + i, 16);
      bytes16 found = (bytes16{} | ... | (bytes16)((chunk | Patterns.set_bits) == Patterns.value));
      if constexpr (NonAscii) found |= (bytes16)(chunk >= 0x80);
      std::uint64_t halves[2];
      std::memcpy(halves, &found, 16);
      if (halves[0] != 0) return i + static_cast<std::size_t>(std::countr_zero(halves[0])) / 8;
      if (halves[1] != 0) return i + 8 + static_cast<std::size_t>(std::countr_zero(halves[1])) / 8;
      i += 16;
    }
    while (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      std::uint64_t marks = (std::uint64_t{0} | ... | marks_of(word, Patterns));
      if constexpr (NonAscii) marks |= word & highs;
      if (marks != 0) return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
      i += 8;
    }
  }
  for (; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((false || ... || Patterns.matches(byte)) || (NonAscii && byte >= 0x80)) return i;
  }
  return i;
}

// The same for Bytes themselves, and with NonAscii every byte from 0x80 up.
template <bool NonAscii, unsigned char... Bytes>
std::size_t find_first_byte_or_high_of(std::string_view text, std::size_t from) {
  return find_first_matching<NonAscii, byte_pattern{0, Bytes}...>(text, from);
}

template <unsigned char... Bytes>
std::size_t find_first_byte_of(std::string_view text, std::size_t from) {
  return find_first_byte_or_high_of<false, Bytes...>(text, from);
}

}  // namespace agn
