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
};

class web_request {
 public:
  web_request(const request_data& data, const code_page& ansi);

  std::string path_info() const;  // widened

  // Query fields. Each operation builds the list first if needed and throws agn::error
  // with the decoding message when the query cannot be decoded. Positions count from 0.
  std::size_t query_count();
  const std::string& query_item(std::size_t index);  // agn::error "List index out of bounds (%d)"
  std::string query_name(std::size_t index);         // text before the first "="
  std::string query_value(std::string_view name);    // first item with that name, any case
  void query_delete(std::size_t index);
  std::string query_comma_text();

  // Server variables, widened through the code page at each call.
  std::string server_variable(std::string_view name) const;  // "URL", "HTTP_HOST", "SERVER_PORT"
  std::string host() const;                                  // HTTP_HOST up to its first ":"
  int server_port() const;                                   // -1 when empty or not a number

 private:
  void ensure_query();

  const request_data& data_;
  const code_page& ansi_;
  bool query_built_ = false;
  std::optional<std::string> query_error_;
  std::vector<std::string> items_;
};

// Query decoding, exposed for tests: splits and decodes an 8-bit query string into
// UTF-8 items, or throws agn::error with the decoding message.
std::vector<std::string> decode_query(std::string_view query, const code_page& ansi);

// The comma text of a list of items.
std::string comma_text(const std::vector<std::string>& items);

}  // namespace agn
