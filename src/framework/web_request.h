// The request as the handlers see it: the query fields, decoded once at their first use,
// and the server variables. Hosts fill a request_data with the raw 8-bit values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/code_page.h"

namespace agn {

// What a host hands to the module for one request, all as 8-bit text on the wire.
struct request_data {
  std::string method = "GET";
  std::string url;          // server variable "URL": the extension's own address (the mount)
  std::string path_info;    // after the mount, before "?"
  std::string query;        // after "?", exactly as sent (percent escapes not decoded)
  std::string http_host;    // the "Host" header
  std::string server_port;  // server variable "SERVER_PORT", decimal text

  bool operator==(const request_data&) const = default;
};

// The decoded query items of one request, as UTF-8, all in one text. A module instance keeps
// one for the requests it serves, so that each request's items reuse the memory of the last.
class query_items {
 public:
  // Splits and decodes an 8-bit query string, replacing what was held; throws agn::error with
  // the decoding message when the query cannot be decoded, leaving no items.
  void decode(std::string_view query, const code_page& ansi);
  void clear();

  std::size_t size() const { return spans_.size(); }
  std::string_view operator[](std::size_t index) const {
    return std::string_view(text_).substr(spans_[index].start, spans_[index].size);
  }
  void erase(std::size_t index);

 private:
  struct span {
    std::size_t start;
    std::size_t size;
  };
  // The query's copy, then the items that decoding changes; an item that decoding leaves as it
  // stands is a span of the copy.
  std::string text_;
  std::vector<span> spans_;
  std::string bytes_;  // one item's bytes after the percent escapes, before the code page
};

class web_request {
 public:
  // The decoded items go into items when given (kept by the caller from request to request),
  // into the request's own otherwise.
  web_request(const request_data& data, const code_page& ansi, query_items* items = nullptr);

  std::string path_info() const;  // widened
  // The same as a view: of the request's own bytes when the code page leaves them as they are,
  // of scratch, which then holds them widened, otherwise.
  std::string_view path_info_view(std::string& scratch) const;

  // Query fields. Each operation builds the list first if needed and throws agn::error
  // with the decoding message when the query cannot be decoded. Positions count from 0.
  // A view stays valid until the request ends.
  std::size_t query_count();
  // agn::error "List index out of bounds (%d)"; an item of a decoded list is read in line.
  std::string_view query_item(std::size_t index) {
    if (query_ready_ && index < items_.size()) return items_[index];
    return checked_query_item(index);
  }
  std::string query_name(std::size_t index);       // text before the first "="
  std::string query_value(std::string_view name);  // first item with that name, any case
  std::string_view query_name_view(std::size_t index);
  std::string_view query_value_view(std::string_view name);
  void query_delete(std::size_t index);
  std::string query_comma_text();

  // Server variables, widened through the code page at each call.
  std::string server_variable(std::string_view name) const;  // "URL", "HTTP_HOST", "SERVER_PORT"
  std::string host() const;                                  // HTTP_HOST up to its first ":"
  int server_port() const;                                   // -1 when empty or not a number
  // The same appended to out.
  void append_server_variable(std::string& out, std::string_view name) const;
  void append_host(std::string& out) const;

 private:
  void ensure_query() {
    if (!query_ready_) build_query();
  }
  void build_query();
  std::string_view checked_query_item(std::size_t index);

  const request_data& data_;
  const code_page& ansi_;
  // Neither yet: the query is still to be decoded.
  bool query_ready_ = false;                // decoded, without error
  std::optional<std::string> query_error_;  // or the message its decoding failed with
  query_items own_items_;
  query_items& items_;
};

// Query decoding, exposed for tests: splits and decodes an 8-bit query string into
// UTF-8 items, or throws agn::error with the decoding message.
std::vector<std::string> decode_query(std::string_view query, const code_page& ansi);

}  // namespace agn
