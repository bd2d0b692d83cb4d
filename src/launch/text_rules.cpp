/*
 * Handles text as UTF-8 bytes for the launchers and decides which component URLs may be joined to
 * a site root. Replacement comes in two forms, one filling a string the caller keeps and one
 * returning a new string by way of the first. The case-insensitive calls all rest on one search,
 * which folds ASCII letters and compares other bytes exactly. The URL check reads its bytes
 * through a table built at compile time and judges one path segment at a time. Nothing here keeps
 * state between calls.
 */
#include "launch/text_rules.h"

#include <array>
#include <limits>

namespace agn {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx: in "ñ" (C3 B1) the mask turns B1 into 80, a
// match, and C3 into C0, the start of a character.
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if (!is_continuation(c)) ++n;
  }
  return n;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to,
                        std::int16_t& position) {
  std::string out;
  replace_all(out, text, from, to, position);
  return out;
}

void replace_all(std::string& out, std::string_view text, std::string_view from,
                 std::string_view to, std::int16_t& position) {
  out.clear();
  out.reserve(text.size());
  std::size_t start = 0;
  std::size_t chars_out = 0;
  // The search goes on in the source text after each hit, so a replacement that itself holds from
  // is not replaced again. from must not be empty: start would then stay where it is and the loop
  // would not end.
  for (std::size_t hit = text.find(from); hit != std::string_view::npos;
       hit = text.find(from, start)) {
    const std::string_view before = text.substr(start, hit - start);
    out += before;
    // Characters are counted in the output, not in the source. With "-" becoming "--" in "a-b-c",
    // the hits report 2 and then 5, the place of the second pair in "a--b--c".
    chars_out += character_count(before);
    // The 16-bit position saturates; every occurrence is still replaced.
    const std::size_t pos = chars_out + 1;
    position = pos > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())
                   ? std::numeric_limits<std::int16_t>::max()
                   : static_cast<std::int16_t>(pos);
    out += to;
    chars_out += character_count(to);
    start = hit + from.size();
  }
  out += text.substr(start);
}

namespace {

// Where what first begins in text, ASCII letters compared without regard to case. When what
// begins with a character that has no other case (the "." of an extension), the candidates
// are found by searching for it.
std::size_t find_ignoring_case(std::string_view text, std::string_view what) {
  // The size test also keeps the subtraction below from wrapping round. An empty what counts as
  // not found, so a replacement then leaves the text as it is.
  if (what.empty() || text.size() < what.size()) return std::string_view::npos;
  const std::size_t last = text.size() - what.size();
  const bool caseless_start = !is_ascii_letter(what[0]);
  for (std::size_t i = 0; i <= last; ++i) {
    if (caseless_start) {
      // The jump can land beyond the last place where what still fits, and comparing there would
      // read past the end of the text; hence the second test against last.
      i = text.find(what[0], i);
      if (i == std::string_view::npos || i > last) return std::string_view::npos;
    }
    bool same = true;
    for (std::size_t k = 0; k < what.size() && same; ++k) {
      same = ascii_upper(text[i + k]) == ascii_upper(what[k]);
    }
    if (same) return i;
  }
  return std::string_view::npos;
}

}  // namespace

void replace_first_ignoring_case(std::string& out, std::string_view text, std::string_view from,
                                 std::string_view to) {
  const std::size_t at = find_ignoring_case(text, from);
  if (at == std::string_view::npos) {
    out.assign(text);
    return;
  }
  out.reserve(text.size() - from.size() + to.size());
  out.assign(text.substr(0, at));
  out += to;
  out += text.substr(at + from.size());
}

std::string replace_first_ignoring_case(std::string_view text, std::string_view from,
                                        std::string_view to) {
  std::string out;
  replace_first_ignoring_case(out, text, from, to);
  return out;
}

bool contains_ignoring_case(std::string_view text, std::string_view what) {
  return find_ignoring_case(text, what) != std::string_view::npos;
}

std::string last_character(std::string_view text) {
  if (text.empty()) return {};
  // Steps back from the last byte to the start of its character: "Añ" is 41 C3 B1, so i goes from
  // 2 to 1 and "ñ" is returned whole. Stopping at 0 covers text made of continuation bytes alone.
  std::size_t i = text.size() - 1;
  while (i > 0 && is_continuation(text[i])) --i;
  return std::string(text.substr(i));
}

namespace {

// How the component URL's check sees each byte: most are plain, and the check passes over runs
// of them at one look each.
enum class url_byte : unsigned char { plain, separator, dot, blank, refused };

constexpr std::array<url_byte, 256> url_bytes = [] {
  // Value-initialization makes each entry plain, the enumerator with value 0, so bytes from 0x80
  // up stay plain and accented names pass.
  std::array<url_byte, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = url_byte::refused;
  table[0x7F] = url_byte::refused;
  table[':'] = url_byte::refused;
  table['/'] = url_byte::separator;
  table['\\'] = url_byte::separator;
  table['.'] = url_byte::dot;
  table[' '] = url_byte::blank;
  return table;
}();

}  // namespace

bool is_safe_component_url(std::string_view url) {
  // On Windows a leading pair of separators begins a network path.
  if (url.size() >= 2 && is_separator(url[0]) && is_separator(url[1])) return false;
  // A segment of dots and blanks alone with two dots or more names a folder above.
  std::size_t dots = 0;
  bool only_dots_and_blanks = true;
  const std::size_t n = url.size();
  for (std::size_t i = 0; i < n; ++i) {
    switch (url_bytes[static_cast<unsigned char>(url[i])]) {
      case url_byte::plain:
        only_dots_and_blanks = false;
        // Stops on the last plain byte of the run; the for loop's own step then moves to the byte
        // that ended it.
        while (i + 1 < n && url_bytes[static_cast<unsigned char>(url[i + 1])] == url_byte::plain)
          ++i;
        break;
      case url_byte::dot:
        ++dots;
        break;
      case url_byte::blank:
        break;
      case url_byte::separator:
        // In "a/.. /b" the middle segment has two dots and a blank, so it is refused at the second
        // "/". "a..b" passes because its letters clear the flag, and "./x" passes with a single
        // dot.
        if (only_dots_and_blanks && dots >= 2) return false;
        dots = 0;
        only_dots_and_blanks = true;
        break;
      case url_byte::refused:
        return false;
    }
  }
  // The last segment has no separator after it, so "x/.." is caught here. An empty URL has no dots
  // and passes.
  return !(only_dots_and_blanks && dots >= 2);
}

bool joins_under_root(std::string_view root, std::string_view url) {
  return (!root.empty() && is_separator(root.back())) || (!url.empty() && is_separator(url[0]));
}

}  // namespace agn
