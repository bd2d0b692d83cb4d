// The host's 8-bit code page: windows-1252 from a built-in table on every host, every other
// page from the platform's converters.
#include "platform/code_page.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "platform/ascii.h"
#include "platform/unicode_text.h"

namespace agn {
namespace {

// windows-1252 bytes 0x80..0x9F. The five bytes the page leaves undefined read as the C1
// control of the same number, as the Windows conversion does, so they survive a round trip.
constexpr std::array<char16_t, 32> cp1252_high = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The end of the run of ASCII bytes from i. Pages are mostly ASCII: it is found 64 bytes at a
// time while it lasts (eight words or-ed together, which the compiler may do in vector
// registers), then eight; in the word that ends it, its first high bit names the byte without a
// loop over bytes, as a page has a run for every character beyond ASCII.
std::size_t ascii_run_end(std::string_view text, std::size_t i) {
  constexpr std::uint64_t high_bits = 0x8080808080808080u;
  const auto word_at = [&](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    return word;
  };
  while (text.size() - i >= 64) {
    const std::uint64_t any =
        ((word_at(i) | word_at(i + 8)) | (word_at(i + 16) | word_at(i + 24))) |
        ((word_at(i + 32) | word_at(i + 40)) | (word_at(i + 48) | word_at(i + 56)));
    if ((any & high_bits) != 0) break;
    i += 64;
  }
  while (text.size() - i >= 8) {
    const std::uint64_t high = word_at(i) & high_bits;
    if (high != 0) {
      // The lowest byte of a word is its first in the text on a little-endian machine.
      if constexpr (std::endian::native == std::endian::little)
        return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
      break;
    }
    i += 8;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

class windows_1252 final : public code_page {
 public:
  windows_1252() {
    for (int byte = 0; byte < 256; ++byte) {
      const char32_t c = byte >= 0x80 && byte < 0xA0 ? cp1252_high[byte - 0x80] : char32_t(byte);
      std::string s;
      append_utf8(s, c);
      widened_[byte].length = static_cast<std::uint8_t>(s.size());
      for (std::size_t i = 0; i < s.size(); ++i) widened_[byte].bytes[i] = s[i];
    }
  }

  const std::string& name() const override { return name_; }
  bool keeps_ascii() const override { return true; }

  std::string widen(std::string_view bytes) const override {
    std::string out;
    out.reserve(bytes.size());  // exact for ASCII text, which a short one then keeps in place
    widen_append(out, bytes);
    return out;
  }

  std::string narrow(std::string_view text) const override {
    std::string out;
    narrow_append(out, text);
    return out;
  }

  // Runs of ASCII are copied at once; every other byte gives its two or three UTF-8 bytes.
  void widen_append(std::string& out, std::string_view bytes) const override {
    std::size_t i = 0;
    while (i < bytes.size()) {
      const std::size_t run = ascii_run_end(bytes, i);
      if (run > i) {
        out.append(bytes.data() + i, run - i);
        i = run;
        continue;
      }
      const entry& e = widened_[static_cast<unsigned char>(bytes[i])];
      out.append(e.bytes, e.length);
      ++i;
    }
  }

  // One byte for every character, and UTF-8 has at least one: what is written never passes
  // what is still to be read.
  bool narrow_in_place(std::string& text) const override {
    std::size_t read = ascii_run_end(text, 0);
    std::size_t written = read;
    while (read < text.size()) {
      const std::size_t run = ascii_run_end(text, read);
      if (run > read) {
        std::memmove(text.data() + written, text.data() + read, run - read);
        written += run - read;
        read = run;
        continue;
      }
      char32_t c = 0;
      const std::size_t n = decode_utf8(std::string_view(text).substr(read), c);
      text[written++] = n == 0 ? '?' : narrow_char(c);  // "?" for each byte of an ill-formed one
      read += n == 0 ? 1 : n;
    }
    text.resize(written);
    return true;
  }

  void narrow_append(std::string& out, std::string_view text) const override {
    out.reserve(out.size() + text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t run = ascii_run_end(text, i);
      if (run > i) {
        out.append(text.data() + i, run - i);
        i = run;
        continue;
      }
      char32_t c = 0;
      const std::size_t n = decode_utf8(text.substr(i), c);
      if (n == 0) {
        out += '?';  // each byte of an ill-formed sequence on its own
        ++i;
        continue;
      }
      out += narrow_char(c);
      i += n;
    }
  }

 private:
  struct entry {
    char bytes[3] = {};
    std::uint8_t length = 0;
  };

  static char narrow_char(char32_t c) {
    if (c >= 0xA0 && c <= 0xFF) return static_cast<char>(c);
    for (std::size_t k = 0; k < cp1252_high.size(); ++k) {
      if (cp1252_high[k] == c) return static_cast<char>(0x80 + k);
    }
    return '?';
  }

  const std::string name_ = "windows-1252";
  std::array<entry, 256> widened_;
};

}  // namespace

std::shared_ptr<const code_page> code_page::open(std::string_view name) {
  if (ascii_iequals(name, "windows-1252") || ascii_iequals(name, "cp1252")) {
    static const auto shared = std::make_shared<const windows_1252>();
    return shared;
  }
  // An empty name would read as the locale's own page, which is not a choice made here.
  if (name.empty()) throw std::invalid_argument("code page: no name given");
  auto page = open_system_code_page(name);
  if (!page) {
    throw std::invalid_argument("code page: no converter knows \"" + std::string(name) + "\"");
  }
  return page;
}

}  // namespace agn
