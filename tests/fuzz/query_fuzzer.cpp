// Fuzzes the query decoder and the request's query operations. Any bytes either decode into
// items of valid UTF-8 or fail with one of the two decoding messages, naming a "%" of the
// query; the items, percent-encoded again and joined with "&", decode to themselves; and the
// request's item, name, value, delete and comma-text operations agree with the decoded list.
// The same bytes, read as a page's UTF-8, narrow where they stand as narrow converts them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/errors.h"
#include "framework/web_request.h"
#include "platform/code_page.h"
#include "platform/unicode_text.h"
#include "text/escaping.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "query_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t n = agn::decode_utf8(s.substr(i), c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "Error decoding URL style (%XX) encoded string at position N" or "Invalid URL encoded
// character (%..) at position N": N counts from 1 and the query holds a "%" somewhere.
void check_message(std::string_view query, const std::string& message) {
  constexpr std::string_view cut_short =
      "Error decoding URL style (%XX) encoded string at position ";
  constexpr std::string_view invalid = "Invalid URL encoded character (%";
  constexpr std::string_view at = ") at position ";
  std::string_view position;
  if (message.starts_with(cut_short)) {
    position = std::string_view(message).substr(cut_short.size());
  } else if (message.starts_with(invalid) && message.size() >= invalid.size() + 2 + at.size() &&
             std::string_view(message).substr(invalid.size() + 2, at.size()) == at) {
    position = std::string_view(message).substr(invalid.size() + 2 + at.size());
    // The two characters after the "%" are raw query bytes, and one of them is no hex digit.
  } else {
    fail("unexpected decoding message", message);
  }
  if (!digits(position) || position.front() == '0') fail("bad position", message);
  if (std::stoul(std::string(position)) > query.size()) fail("position beyond the query", message);
  if (query.find('%') == std::string_view::npos) fail("message without a %", message);
}

// The comma text by its rule, apart from the code: an item holding a double quote, a comma,
// a blank or a control byte from 0x01 to 0x1F is quoted, its double quotes doubled, and a
// lone empty item reads "".
std::string comma_text(const std::vector<std::string>& items) {
  if (items.size() == 1 && items.front().empty()) return "\"\"";
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& item = items[i];
    const bool quoted = std::any_of(item.begin(), item.end(), [](char c) {
      return c == '"' || c == ',' || c == ' ' || (c >= 0x01 && c <= 0x1F);
    });
    if (!quoted) {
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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void check_request(const agn::request_data& data, const agn::code_page& ansi,
                   const std::vector<std::string>& items) {
  agn::web_request request(data, ansi);
  if (request.query_count() != items.size()) fail("count differs", data.query);
  if (request.query_comma_text() != comma_text(items)) fail("comma text", data.query);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (request.query_item(i) != items[i]) fail("item differs", data.query);
    const std::size_t eq = items[i].find('=');
    const std::string name = request.query_name(i);
    if (name != (eq == std::string::npos ? std::string() : items[i].substr(0, eq))) {
      fail("name differs", data.query);
    }
    // The value of a name is that of the first item whose name matches it, A-Z in any case.
    if (eq != std::string::npos) {
      std::string expected;
      for (const std::string& other : items) {
        const std::size_t oeq = other.find('=');
        if (oeq != std::string::npos && ascii_lower(other.substr(0, oeq)) == ascii_lower(name)) {
          expected = other.substr(oeq + 1);
          break;
        }
      }
      if (request.query_value(name) != expected) fail("value differs", data.query);
    }
  }
  try {
    (void)request.query_item(items.size());
    fail("an item past the end was given", data.query);
  } catch (const agn::error& e) {
    if (e.message() != "List index out of bounds (" + std::to_string(items.size()) + ")") {
      fail("index message", e.message());
    }
  }
  if (!items.empty()) {
    request.query_delete(0);
    if (request.query_count() + 1 != items.size()) fail("delete", data.query);
    if (request.query_count() > 0 && request.query_item(0) != items[1]) fail("delete", data.query);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  static const auto ansi = agn::code_page::open("windows-1252");
  const std::string_view query(reinterpret_cast<const char*>(raw), size);

  std::string in_place(query);
  if (!ansi->narrow_in_place(in_place) || in_place != ansi->narrow(query)) {
    fail("narrowing in place differs from narrow", query);
  }

  std::vector<std::string> items;
  try {
    items = agn::decode_query(query, *ansi);
  } catch (const agn::error& e) {
    check_message(query, e.message());
    // Every operation of a request fails with that same message.
    agn::request_data data;
    data.query = std::string(query);
    agn::web_request request(data, *ansi);
    for (int round = 0; round < 2; ++round) {
      try {
        (void)request.query_count();
        fail("the request decoded what decode_query refused", query);
      } catch (const agn::error& again) {
        if (again.message() != e.message()) fail("message changed", again.message());
      }
    }
    return 0;
  }

  std::size_t ampersands = 0;
  for (const char c : query) ampersands += c == '&';
  if (items.size() > ampersands + 1) fail("more items than separators allow", query);
  for (const std::string& item : items) {
    if (!valid_utf8(item)) fail("item is not UTF-8", item);
  }

  // Encoded again, the items come back; an empty last item does not count.
  std::string again;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) again += '&';
    again += agn::percent_encode(items[i], *ansi);
  }
  std::vector<std::string> expected = items;
  if (!expected.empty() && expected.back().empty()) expected.pop_back();
  if (agn::decode_query(again, *ansi) != expected) fail("re-encoded items differ", again);

  agn::request_data data;
  data.query = std::string(query);
  check_request(data, *ansi, items);
  return 0;
}
