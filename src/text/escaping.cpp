/*
 * Writes text into markup, style blocks, scripts, URLs and delimited lists, replacing the bytes
 * that have a meaning in that place. Markup and CSS share one table-driven template that copies
 * the runs between escaped bytes in one piece; script text has its own loop because one of its
 * escapes covers three bytes. Percent encoding looks at each byte in turn, and the quoted joins
 * leave their quoting to append_quoted. The functions share only constant tables, so threads may
 * run them at once on different output strings.
 */
#include "text/escaping.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "text/byte_scan.h"
#include "text/quoted_list.h"

namespace agn {

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// The characters a context escapes, and the name each is written as.
struct escape_table {
  std::array<std::string_view, 256> names{};  // empty for a character that is dropped
  // Needed beside names because an empty name is ambiguous: it stands both for a dropped character
  // and for one that is not escaped at all.
  std::array<bool, 256> escaped{};
  constexpr escape_table(std::initializer_list<std::pair<char, std::string_view>> escapes) {
    for (const auto& [c, name] : escapes) {
      names[static_cast<unsigned char>(c)] = name;
      escaped[static_cast<unsigned char>(c)] = true;
    }
  }
};

constexpr escape_table html_names = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}};
// The same in markup with the double quote dropped.
constexpr escape_table html_unquoted_names = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', ""}};
// The blank after the digits ends the escape. Without it a following hex digit would be read as
// part of the code: "a becomes \22 a, while \22a would name another character.
constexpr escape_table css_names = {{'\'', "\\27 "}, {'"', "\\22 "}, {'\\', "\\5C "},
                                    {'<', "\\3C "},  {'\r', "\\D "}, {'\n', "\\A "}};

// Appends text with each byte that Patterns find replaced by its name in the table; the runs in
// between are copied at once.
template <const escape_table& table, byte_pattern... Patterns>
void append_escaped_found(std::string& out, std::string_view text) {
  // Compares the patterns with the table for all 256 byte values at compile time. A character
  // added to only one of them stops the build instead of going out unescaped or being replaced by
  // an empty name.
  static_assert(
      [] {
        for (int b = 0; b < 256; ++b) {
          const auto byte = static_cast<unsigned char>(b);
          if ((false || ... || Patterns.matches(byte)) != table.escaped[byte]) return false;
        }
        return true;
      }(),
      "the scan finds other characters than the table names");
  if (text.empty()) return;  // many fields are
  // run is the start of the text not yet copied. For a<b the scan stops at 1, "a" and the name are
  // appended, run becomes 2, and the append after the loop writes "b".
  std::size_t run = 0;
  for (std::size_t i = find_first_matching<false, Patterns...>(text, 0); i < text.size();
       i = find_first_matching<false, Patterns...>(text, i + 1)) {
    out.append(text.data() + run, i - run);
    out += table.names[static_cast<unsigned char>(text[i])];
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// The same for the bytes Escaped.
template <const escape_table& table, unsigned char... Escaped>
void append_escaped(std::string& out, std::string_view text) {
  append_escaped_found<table, byte_pattern{0, Escaped}...>(out, text);
}

// The markup escapes: '"' (0x22) and '&' (0x26) differ in bit 0x04 only, '<' (0x3C) and '>'
// (0x3E) in bit 0x02 only, so that two tests find all four.
template <const escape_table& table>
void append_markup_escaped(std::string& out, std::string_view text) {
  // Each value must contain its own set bit or nothing would match: 0x22 | 0x04 gives 0x26, and
  // 0x3C | 0x02 gives 0x3E.
  append_escaped_found<table, byte_pattern{0x04, '&'}, byte_pattern{0x02, '>'}>(out, text);
}

// U+2028 and U+2029 in UTF-8: E2 80 A8 and E2 80 A9.
bool is_line_separator_at(std::string_view text, std::size_t i) {
  // The length test comes first, so a text cut off after E2 or E2 80 is not read past its end.
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
         static_cast<unsigned char>(text[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
          static_cast<unsigned char>(text[i + 2]) == 0xA9);
}

bool needs_delimited_quotes(std::string_view v) {
  for (const char c : v) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, count as
    // below 0x20 and force quotes around accented text.
    if (c == '"' || c == ';' || static_cast<unsigned char>(c) <= 0x20) return true;
  }
  return false;
}

}  // namespace

void append_script(std::string& out, std::string_view text) {
  const auto next = [&](std::size_t from) {
    // 0xE2 also begins many ordinary UTF-8 characters, so a stop there is only a candidate that
    // the switch still has to confirm.
    return find_first_byte_of<'\\', '"', '\r', '\n', '<', 0xE2>(text, from);
  };
  std::size_t run = 0;
  for (std::size_t i = next(0); i < text.size(); i = next(i + 1)) {
    std::string_view name;
    std::size_t length = 1;
    switch (text[i]) {
      case '\\':
        name = "\\\\";
        break;
      case '"':
        name = "\\\"";
        break;
      case '\r':
        name = "\\r";
        break;
      case '\n':
        name = "\\n";
        break;
      // Keeps a value holding </script> from ending the script element early, since the HTML
      // parser looks for that tag even inside a string.
      case '<':
        name = "\\u003C";
        break;
      case '\xE2':
        if (is_line_separator_at(text, i)) {
          name = text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          length = 3;
        }
        break;
      default:
        break;
    }
    // An E2 that starts no line separator. run stays where it is, so the byte is copied unchanged
    // with the next run.
    if (name.empty()) continue;
    out.append(text.data() + run, i - run);
    out += name;
    // Steps over the rest of a three-byte separator: found at 0, it leaves i at 2 and run at 3,
    // and the search goes on from 3.
    i += length - 1;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string escape_script(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  append_script(out, text);
  return out;
}

void append_html(std::string& out, std::string_view text) {
  append_markup_escaped<html_names>(out, text);
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  append_html(out, text);
  return out;
}

void append_css(std::string& out, std::string_view text) {
  append_escaped<css_names, '\'', '"', '\\', '<', '\r', '\n'>(out, text);
}

std::string escape_css(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  append_css(out, text);
  return out;
}

std::string join_delimited(std::span<const std::string> values) {
  std::string out;
  append_quoted(out, values, ';', needs_delimited_quotes);
  return out;
}

void append_delimited(std::string& out, std::initializer_list<std::string_view> values) {
  append_quoted(out, values, ';', needs_delimited_quotes);
}

void append_html_joined_unquoted(std::string& out, std::span<const std::string_view> values) {
  bool first = true;
  for (const std::string_view value : values) {
    // The delimiter depends on position, not content, so empty values keep their place: a"b, an
    // empty value and c&d give ab;;c&amp;d.
    if (!first) out += ';';
    first = false;
    append_markup_escaped<html_unquoted_names>(out, value);
  }
}

void append_hex_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += hex_digits[byte >> 4];
  out += hex_digits[byte & 0x0F];
}

namespace {

// The bytes RFC 3986 leaves unreserved: letters, digits and "-._~".
constexpr std::array<bool, 256> unreserved_bytes = [] {
  std::array<bool, 256> t{};
  // Lower-case letters lie 32 above the capitals in ASCII, so one pass marks both.
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = t[c + ('a' - 'A')] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (const char c : {'-', '_', '.', '~'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

// Written through a pointer into room made once, then cut to the length written: the legacy
// redirect encodes six fields per request.
void append_percent_encoded_bytes(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // Three bytes per input byte is the worst case, so the loop needs no bounds checks. Growing may
  // move the buffer, which is why the pointer is taken afterwards and why bytes must not view out
  // itself.
  out.resize(start + bytes.size() * 3);
  char* p = out.data() + start;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (unreserved_bytes[u]) {
      *p++ = c;
    } else {
      p[0] = '%';
      p[1] = hex_digits[u >> 4];
      p[2] = hex_digits[u & 0x0F];
      p += 3;
    }
  }
  // Removes the unused room: "a b" reserves 9 bytes, writes a%20b and keeps 5.
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string percent_encode(std::string_view text, const code_page& ansi) {
  std::string out;
  // The conversion comes first because the digits must show the code page's bytes: ó is C3 B3 in
  // UTF-8 but becomes %F3 in a Windows-1252 page.
  append_percent_encoded_bytes(out, ansi.narrow(text));
  return out;
}

void append_script_line(std::string& out, std::string_view property, std::string_view value) {
  out += "window.document.forma1.";
  // property goes out as given, so callers must pass a plain member name; only value is escaped
  // for the quotes around it.
  out += property;
  out += " = \"";
  append_script(out, value);
  out += "\";";
}

std::string script_line(std::string_view property, std::string_view value) {
  std::string out;
  append_script_line(out, property, value);
  return out;
}

}  // namespace agn
