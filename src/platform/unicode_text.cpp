/*
 * Converts between code points and UTF-8 bytes, and compares names without regard to letter case.
 * The replacement of ill-formed text steps through its input by the lengths decode_utf8 returns,
 * so that function alone decides what is well formed. Name matching and name folding decode
 * nothing: both pass each byte with its predecessor through fold_byte, which keeps their answers
 * in agreement. No state is kept between calls.
 */
#include "platform/unicode_text.h"

namespace agn {

// The value's range alone picks the length: U+00E9 takes two bytes, C0|3 = C3 and 80|29 = A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// s must not be empty, since its first byte is read unchecked. On a 0 result c may already hold a
// rejected value.
std::size_t decode_utf8(std::string_view s, char32_t& c) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char lead = b(0);
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  // C0 and C1 could only begin overlong forms of ASCII, so this branch needs no range check
  // afterwards.
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (!cont(1)) return 0;
    c = (char32_t(lead & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    c = (char32_t(lead & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // E0 9F BF gives 7FF, which fits in two bytes; ED A0 80 gives the surrogate D800.
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    c = (char32_t(lead & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
        (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // F4 90 80 80 gives 110000, just past the last code point.
    if (c < 0x10000 || c > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

namespace {

// One byte of a UTF-8 name folded to lower case: ASCII A-Z and the Latin-1 capitals
// U+00C0..U+00DE except U+00D7, whose second byte moves by 0x20 after the lead byte C3.
unsigned char fold_byte(unsigned char prev, unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 0x20);
  if (prev == 0xC3 && c >= 0x80 && c <= 0x9E && c != 0x97)
    return static_cast<unsigned char>(c + 0x20);
  return c;
}

}  // namespace

std::string with_ill_formed_as_question(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(text.substr(i), c);
    if (n == 0) {
      clean += '?';
      ++i;
    } else {
      clean.append(text.substr(i, n));
      i += n;
    }
  }
  return clean;
}

bool names_match(std::string_view a, std::string_view b) {
  // Folding never changes a name's length.
  if (a.size() != b.size()) return false;
  unsigned char prev = 0;  // C3 is never a continuation byte, so a[i-1] == b[i-1] here
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (fold_byte(prev, x) != fold_byte(prev, y)) return false;
    prev = x;
  }
  return true;
}

std::string fold_name(std::string_view name) {
  std::string out(name);
  unsigned char prev = 0;
  for (char& c : out) {
    const auto x = static_cast<unsigned char>(c);
    c = static_cast<char>(fold_byte(prev, x));
    prev = x;
  }
  return out;
}

}  // namespace agn
