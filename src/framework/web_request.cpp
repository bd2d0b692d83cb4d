// The request's query fields and server variables as the handlers see them.
#include "framework/web_request.h"
#include "text/byte_scan.h"
#include "text/quoted_list.h"

#include <charconv>

#include "framework/errors.h"
#include "platform/ascii.h"

namespace agn {
namespace {

// Calls on_item with each raw 8-bit item of the query. Leading CR and LF of an item are all
// skipped; an "&" between double quotes stays in its item, quotes included, and a quote left
// open runs to the end of the query.
template <class OnItem>
void split_query(std::string_view query, OnItem on_item) {
  std::size_t pos = 0;
  while (pos < query.size()) {
    while (pos < query.size() && (query[pos] == '\r' || query[pos] == '\n')) ++pos;
    const std::size_t start = pos;
    for (;;) {
      pos = find_first_byte_of<'&', '"'>(query, pos);
      if (pos == query.size() || query[pos] == '&') break;
      const std::size_t close = query.find('"', pos + 1);  // the quote's partner, or the end
      pos = close == std::string_view::npos ? query.size() : close + 1;
    }
    const std::string_view item = query.substr(start, pos - start);
    if (pos < query.size()) {
      on_item(item);  // ended by "&": counts even when empty
      ++pos;
    } else if (!item.empty()) {
      on_item(item);  // the last item counts only when it holds something
    }
  }
}

// "+" is a blank, "%%" a "%", "%" and two hex digits the byte they give. Positions in the
// messages are of the "%" in the raw item text, from 1, so an earlier "%%" counts as two.
// An item with neither is its own bytes; any other is decoded into bytes.
std::string_view decode_item(std::string_view item, std::string& bytes) {
  std::size_t i = find_first_byte_of<'+', '%'>(item, 0);
  if (i == item.size()) return item;
  bytes.clear();
  std::size_t run = 0;  // start of the bytes copied as they are
  for (; i < item.size(); i = find_first_byte_of<'+', '%'>(item, i + 1)) {
    const char c = item[i];
    bytes.append(item.data() + run, i - run);
    if (c == '+') {
      bytes += ' ';
    } else if (i + 1 < item.size() && item[i + 1] == '%') {
      bytes += '%';
      ++i;
    } else if (i + 2 >= item.size()) {
      throw error("Error decoding URL style (%XX) encoded string at position " +
                  std::to_string(i + 1));
    } else {
      const int hi = hex_value(item[i + 1]);
      const int lo = hex_value(item[i + 2]);
      if (hi < 0 || lo < 0) {
        throw error("Invalid URL encoded character (" + std::string(item.substr(i, 3)) +
                    ") at position " + std::to_string(i + 1));
      }
      bytes += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    run = i + 1;
  }
  bytes.append(item.data() + run, item.size() - run);
  return bytes;
}

bool needs_quotes(std::string_view item) {
  for (const char c : item) {
    if (c == '"' || c == ',' || c == ' ' || (c >= 0x01 && c <= 0x1F)) return true;
  }
  return false;
}

void check_index(std::size_t index, std::size_t count) {
  if (index >= count) throw error("List index out of bounds (" + std::to_string(index) + ")");
}

}  // namespace

// The query is copied once; an item without "+", "%" and bytes from 0x80 up, in a code page
// that keeps ASCII, is its own UTF-8 text and stays where it is in the copy.
void query_items::decode(std::string_view query, const code_page& ansi) {
  clear();
  text_.assign(query);
  const bool keeps_ascii = ansi.keeps_ascii();
  // The first byte, from some place at or before the item at hand, that an item holding it
  // must be decoded for: looked for again only past an item that held it.
  const auto next_special = [&](std::size_t from) {
    return find_first_byte_or_high_of<true, '+', '%'>(query, from);
  };
  std::size_t special = keeps_ascii ? next_special(0) : 0;
  try {
    split_query(query, [&](std::string_view raw) {
      const auto at = static_cast<std::size_t>(raw.data() - query.data());
      if (keeps_ascii) {
        if (special < at) special = next_special(at);
        if (special >= at + raw.size()) {
          spans_.push_back({at, raw.size()});
          return;
        }
      }
      const std::string_view bytes = decode_item(raw, bytes_);
      const std::size_t start = text_.size();
      ansi.widen_append(text_, bytes);
      spans_.push_back({start, text_.size() - start});
    });
  } catch (...) {
    clear();
    throw;
  }
}

void query_items::clear() {
  text_.clear();
  spans_.clear();
}

void query_items::erase(std::size_t index) {
  spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::vector<std::string> decode_query(std::string_view query, const code_page& ansi) {
  query_items decoded;
  decoded.decode(query, ansi);
  std::vector<std::string> items;
  items.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) items.emplace_back(decoded[i]);
  return items;
}

web_request::web_request(const request_data& data, const code_page& ansi, query_items* items)
    : data_(data), ansi_(ansi), items_(items ? *items : own_items_) {}

std::string web_request::path_info() const {
  return ansi_.widen(data_.path_info);
}

std::string_view web_request::path_info_view(std::string& scratch) const {
  const std::string_view raw = data_.path_info;
  if (ansi_.keeps_ascii() && find_first_byte_or_high_of<true>(raw, 0) == raw.size()) return raw;
  scratch.clear();
  ansi_.widen_append(scratch, raw);
  return scratch;
}

// Decoded once; a query that fails to decode fails again, with the same message, on every
// later operation of the request.
void web_request::build_query() {
  if (!query_error_) {
    try {
      items_.decode(data_.query, ansi_);
      query_ready_ = true;
      return;
    } catch (const error& e) {
      query_error_ = e.message();
    }
  }
  throw error(*query_error_);
}

std::size_t web_request::query_count() {
  ensure_query();
  return items_.size();
}

std::string_view web_request::checked_query_item(std::size_t index) {
  ensure_query();
  check_index(index, items_.size());
  return items_[index];
}

std::string_view web_request::query_name_view(std::size_t index) {
  const std::string_view item = query_item(index);
  const std::size_t eq = item.find('=');
  return eq == std::string_view::npos ? std::string_view() : item.substr(0, eq);
}

std::string web_request::query_name(std::size_t index) {
  return std::string(query_name_view(index));
}

std::string_view web_request::query_value_view(std::string_view name) {
  ensure_query();
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const std::string_view item = items_[i];
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_iequals(item.substr(0, eq), name)) return item.substr(eq + 1);
  }
  return {};
}

std::string web_request::query_value(std::string_view name) {
  return std::string(query_value_view(name));
}

void web_request::query_delete(std::size_t index) {
  ensure_query();
  check_index(index, items_.size());
  items_.erase(index);
}

std::string web_request::query_comma_text() {
  ensure_query();
  if (items_.size() == 1 && items_[0].empty()) return "\"\"";
  std::vector<std::string_view> views;
  views.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) views.push_back(items_[i]);
  std::string out;
  append_quoted(out, views, ',', needs_quotes);
  return out;
}

void web_request::append_server_variable(std::string& out, std::string_view name) const {
  if (ascii_iequals(name, "URL")) {
    ansi_.widen_append(out, data_.url);
  } else if (ascii_iequals(name, "HTTP_HOST")) {
    ansi_.widen_append(out, data_.http_host);
  } else if (ascii_iequals(name, "SERVER_PORT")) {
    ansi_.widen_append(out, data_.server_port);
  }
}

void web_request::append_host(std::string& out) const {
  const std::string_view h = data_.http_host;
  ansi_.widen_append(out, h.substr(0, h.find(':')));
}

std::string web_request::server_variable(std::string_view name) const {
  if (ascii_iequals(name, "URL")) return ansi_.widen(data_.url);
  if (ascii_iequals(name, "HTTP_HOST")) return ansi_.widen(data_.http_host);
  if (ascii_iequals(name, "SERVER_PORT")) return ansi_.widen(data_.server_port);
  return {};
}

std::string web_request::host() const {
  const std::string_view h = data_.http_host;
  return ansi_.widen(h.substr(0, h.find(':')));
}

int web_request::server_port() const {
  const std::string& text = data_.server_port;
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || p != end) return -1;
  return value;
}

}  // namespace agn
