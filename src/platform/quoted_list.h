// A list of texts joined by a delimiter, the items that need it written in double quotes
// with their own double quotes doubled: the comma text of the query fields and the
// ";"-delimited viewer lists are this one rule with different delimiters and quoting tests.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace agn {

template <class NeedsQuotes>
std::string join_quoted(std::span<const std::string> items, char delimiter,
                        NeedsQuotes needs_quotes) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += delimiter;
    const std::string& item = items[i];
    if (!needs_quotes(std::string_view(item))) {
      out += item;
      continue;
    }
    out += '"';
    for (const char c : item) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace agn
