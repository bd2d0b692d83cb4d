// A list of texts joined by a delimiter, the items that need it written in double quotes
// with their own double quotes doubled: the comma text of the query fields and the
// ";"-delimited viewer lists are this one rule with different delimiters and quoting tests.
#pragma once

#include <string>
#include <string_view>

namespace agn {

// Appends the joined items to out; items is any range of what converts to a string_view.
template <class Items, class NeedsQuotes>
void append_quoted(std::string& out, const Items& items, char delimiter, NeedsQuotes needs_quotes) {
  bool first = true;
  for (const auto& element : items) {
    const std::string_view item(element);
    if (!first) out += delimiter;
    first = false;
    if (!needs_quotes(item)) {
      out += item;
      continue;
    }
    out += '"';
    std::size_t run = 0;
    for (std::size_t quote = item.find('"'); quote != std::string_view::npos;
         quote = item.find('"', quote + 1)) {
      out.append(item.data() + run, quote + 1 - run);  // through the quote, which comes again
      run = quote;
    }
    out.append(item.data() + run, item.size() - run);
    out += '"';
  }
}

}  // namespace agn
