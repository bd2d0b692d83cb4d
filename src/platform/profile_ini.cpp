// The private-profile rules of the Win32 reader, over a file's bytes: no comments, line breaks of
// any CR/LF run, first section and first key of a name win, one pair of matching quotes removed, at
// most 2047 UTF-16 units of a value, a NUL ending a name or a value.
#include "platform/profile_ini.h"
#include "platform/unicode_text.h"

#include <algorithm>
#include <cstdint>

namespace agn {
namespace {

bool is_blank(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case '\x1A':
    case ' ':
      return true;
    default:
      return false;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view cut_at_nul(std::string_view s) {
  return s.substr(0, s.find('\0'));
}

constexpr char32_t replacement_char = 0xFFFD;

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD, an odd last byte is dropped.
std::string from_utf16(std::string_view bytes, bool big_endian) {
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * i]);
    const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
  };
  const std::size_t n = bytes.size() / 2;
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, replacement_char);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return len;
}

// A file marked as UTF-8 may still hold stray bytes; they become U+FFFD so that the text
// stays valid UTF-8.
std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      append_utf8(out, replacement_char);
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string decode_file(std::string_view bytes, const code_page& ansi) {
  if (bytes.starts_with("\xFF\xFE")) return from_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return from_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xEF\xBB\xBF")) return sanitize_utf8(bytes.substr(3));
  return ansi.widen(bytes);
}

// Bytes of the UTF-8 character that starts with lead (the text is valid UTF-8).
std::size_t char_bytes(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The longest prefix of s within limit UTF-16 units that splits no character, and the units
// of s, counted only until they pass limit + 1 (enough to tell the quote rule's cases apart).
struct unit_prefix {
  std::string_view prefix;
  std::size_t units;
};

unit_prefix take_units(std::string_view s, std::size_t limit) {
  std::size_t units = 0, i = 0, cut = 0;
  bool cut_done = false;
  while (i < s.size() && units <= limit + 1) {
    const std::size_t len = std::min(char_bytes(static_cast<unsigned char>(s[i])), s.size() - i);
    const std::size_t u = len == 4 ? 2 : 1;
    if (!cut_done && units + u > limit) {
      cut = i;
      cut_done = true;
    }
    units += u;
    i += len;
  }
  if (!cut_done) cut = i;
  return {s.substr(0, cut), units};
}

// What the caller's 2048-unit buffer receives of a value (already trimmed and cut at NUL).
// A quoted value loses its quotes; the closing quote is dropped by length, as the Win32
// reader does it, so an inner text of exactly 2047 units loses its own last character.
std::string value_as_read(std::string_view v) {
  const bool quoted =
      v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
  if (!quoted) return std::string(take_units(v, profile_value_limit).prefix);
  const std::string_view rest = v.substr(1);
  const unit_prefix taken = take_units(rest, profile_value_limit);
  std::string_view out = taken.prefix;
  if (taken.units <= profile_value_limit + 1 && !out.empty()) {
    std::size_t last = out.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(out[last]) & 0xC0) == 0x80) --last;
    out = out.substr(0, last);
  }
  return std::string(out);
}

}  // namespace

std::string profile_default(std::string_view def) {
  def = cut_at_nul(def);
  while (!def.empty() && def.back() == ' ') def.remove_suffix(1);
  return std::string(take_units(def, profile_value_limit).prefix);
}

std::string profile_lookup(std::string_view file_bytes, const code_page& ansi,
                           std::string_view section, std::string_view key, std::string_view def) {
  section = cut_at_nul(section);
  key = cut_at_nul(key);
  const std::string text = decode_file(file_bytes, ansi);
  const std::string_view all = text;

  bool in_section = false;  // keys before the first header belong to no section
  std::size_t pos = 0;
  while (pos < all.size()) {
    const std::size_t end = std::min(all.find_first_of("\r\n", pos), all.size());
    const std::string_view line = trim(all.substr(pos, end - pos));
    pos = all.find_first_not_of("\r\n", end);
    if (pos == std::string_view::npos) pos = all.size();
    if (line.empty()) continue;

    if (line.front() == '[') {
      const std::size_t close = line.rfind(']');
      if (close != std::string_view::npos) {
        if (in_section) break;  // only the first section of the name is searched
        in_section = names_match(cut_at_nul(trim(line.substr(1, close - 1))), section);
        continue;
      }
      // without "]" this is a key line of the section before
    }
    if (!in_section) continue;

    const std::size_t eq = line.find('=');
    const std::string_view name = eq == std::string_view::npos ? line : trim(line.substr(0, eq));
    if (!names_match(cut_at_nul(name), key)) continue;
    if (eq == std::string_view::npos) return std::string();
    return value_as_read(cut_at_nul(trim(line.substr(eq + 1))));
  }
  return profile_default(def);
}

}  // namespace agn
