#include "hosts/cgi/cgi_mapping.h"

#include "hosts/common/answer_writer.h"

namespace agn {

namespace {

std::string variable_or_empty(const char* const* variables, std::string_view name) {
  return std::string(cgi_variable(variables, name).value_or(std::string_view()));
}

}  // namespace

std::optional<std::string_view> cgi_variable(const char* const* variables, std::string_view name) {
  if (variables == nullptr) return std::nullopt;
  for (const char* const* entry = variables; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The size test keeps name.size() a valid index, and the '=' test rejects longer names: for
    // HTTP_HOST, "HTTP_HOST2=a" has '2' at index 9.
    if (text.size() > name.size() && text[name.size()] == '=' && text.starts_with(name)) {
      return text.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

request_data cgi_request(const char* const* variables) {
  request_data data;
  data.method = variable_or_empty(variables, "REQUEST_METHOD");
  if (data.method.empty()) data.method = "GET";
  data.url = variable_or_empty(variables, "SCRIPT_NAME");
  data.path_info = variable_or_empty(variables, "PATH_INFO");
  data.query = variable_or_empty(variables, "QUERY_STRING");
  data.http_host = variable_or_empty(variables, "HTTP_HOST");
  data.server_port = variable_or_empty(variables, "SERVER_PORT");
  return data;
}

bool cgi_answer_without_body(std::string_view method) {
  return method == "HEAD";
}

std::string cgi_answer_bytes(const http_answer& answer, bool with_body) {
  std::string out;
  out.reserve(192 + (with_body ? answer.body.size() : 0));
  append_status(out, answer, cgi_head_form);
  append_header_lines(out, answer, cgi_head_form);
  out += "\r\n";
  if (with_body) out += answer.body;
  return out;
}

}  // namespace agn
