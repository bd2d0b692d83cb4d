#include "text/escaping.h"

#include "platform/quoted_list.h"

namespace agn {

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// U+2028 and U+2029 in UTF-8: E2 80 A8 and E2 80 A9.
bool is_line_separator_at(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
         static_cast<unsigned char>(text[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
          static_cast<unsigned char>(text[i + 2]) == 0xA9);
}

}  // namespace

std::string escape_script(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '<':
        out += "\\u003C";
        break;
      default:
        if (is_line_separator_at(text, i)) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string escape_css(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    switch (c) {
      case '\'':
        out += "\\27 ";
        break;
      case '"':
        out += "\\22 ";
        break;
      case '\\':
        out += "\\5C ";
        break;
      case '<':
        out += "\\3C ";
        break;
      case '\r':
        out += "\\D ";
        break;
      case '\n':
        out += "\\A ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string join_delimited(std::span<const std::string> values) {
  return join_quoted(values, ';', [](std::string_view v) {
    for (const char c : v) {
      if (c == '"' || c == ';' || static_cast<unsigned char>(c) <= 0x20) return true;
    }
    return false;
  });
}

std::string percent_encode(std::string_view text, const code_page& ansi) {
  const std::string bytes = ansi.narrow(text);
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                            (u >= '0' && u <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += hex_digits[u >> 4];
      out += hex_digits[u & 0x0F];
    }
  }
  return out;
}

std::string script_line(std::string_view property, std::string_view value) {
  std::string out = "window.document.forma1.";
  out += property;
  out += " = \"";
  out += escape_script(value);
  out += "\";";
  return out;
}

}  // namespace agn
