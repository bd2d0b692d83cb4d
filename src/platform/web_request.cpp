// The request's query fields and server variables as the handlers see them.
#include "platform/web_request.h"
#include "platform/quoted_list.h"

#include <charconv>

#include "platform/ascii.h"
#include "platform/errors.h"

namespace agn {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The query split into its raw 8-bit items. Leading CR and LF of an item are all skipped; an
// "&" between double quotes stays in its item, quotes included, and a quote left open runs
// to the end of the query.
std::vector<std::string_view> split_query(std::string_view query) {
  std::vector<std::string_view> items;
  std::size_t pos = 0;
  while (pos < query.size()) {
    while (pos < query.size() && (query[pos] == '\r' || query[pos] == '\n')) ++pos;
    const std::size_t start = pos;
    bool quoted = false;
    while (pos < query.size() && (quoted || query[pos] != '&')) {
      if (query[pos] == '"') quoted = !quoted;
      ++pos;
    }
    const std::string_view item = query.substr(start, pos - start);
    if (pos < query.size()) {
      items.push_back(item);  // ended by "&": counts even when empty
      ++pos;
    } else if (!item.empty()) {
      items.push_back(item);  // the last item counts only when it holds something
    }
  }
  return items;
}

// "+" is a blank, "%%" a "%", "%" and two hex digits the byte they give. Positions in the
// messages are of the "%" in the raw item text, from 1, so an earlier "%%" counts as two.
std::string decode_item(std::string_view item) {
  std::string bytes;
  bytes.reserve(item.size());
  for (std::size_t i = 0; i < item.size(); ++i) {
    const char c = item[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c != '%') {
      bytes += c;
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
  }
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

std::vector<std::string> decode_query(std::string_view query, const code_page& ansi) {
  std::vector<std::string> items;
  for (const std::string_view raw : split_query(query)) {
    items.push_back(ansi.widen(decode_item(raw)));
  }
  return items;
}

std::string comma_text(const std::vector<std::string>& items) {
  if (items.size() == 1 && items.front().empty()) return "\"\"";
  return join_quoted(items, ',', needs_quotes);
}

web_request::web_request(const request_data& data, const code_page& ansi)
    : data_(data), ansi_(ansi) {}

std::string web_request::path_info() const {
  return ansi_.widen(data_.path_info);
}

// Decoded once; a query that fails to decode fails again, with the same message, on every
// later operation of the request.
void web_request::ensure_query() {
  if (!query_built_) {
    query_built_ = true;
    try {
      items_ = decode_query(data_.query, ansi_);
    } catch (const error& e) {
      query_error_ = e.message();
    }
  }
  if (query_error_) throw error(*query_error_);
}

std::size_t web_request::query_count() {
  ensure_query();
  return items_.size();
}

const std::string& web_request::query_item(std::size_t index) {
  ensure_query();
  check_index(index, items_.size());
  return items_[index];
}

std::string web_request::query_name(std::size_t index) {
  const std::string& item = query_item(index);
  const std::size_t eq = item.find('=');
  return eq == std::string::npos ? std::string() : item.substr(0, eq);
}

std::string web_request::query_value(std::string_view name) {
  ensure_query();
  for (const std::string& item : items_) {
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    if (ascii_iequals(std::string_view(item).substr(0, eq), name)) {
      return item.substr(eq + 1);
    }
  }
  return {};
}

void web_request::query_delete(std::size_t index) {
  ensure_query();
  check_index(index, items_.size());
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::string web_request::query_comma_text() {
  ensure_query();
  return comma_text(items_);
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
