#include "hosts/common/cgi_mapping.h"

#include "hosts/common/answer_writer.h"

namespace agn {

namespace {

void set_variable(std::string& text, const char* const* variables, std::string_view name) {
  text.assign(cgi_variable(variables, name).value_or(std::string_view()));
}

}  // namespace

std::optional<std::string_view> cgi_variable(const char* const* variables, std::string_view name) {
  if (variables == nullptr) return std::nullopt;
  for (const char* const* entry = variables; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.size() > name.size() && text[name.size()] == '=' && text.starts_with(name)) {
      return text.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

request_data cgi_request(const char* const* variables) {
  request_data data;
  cgi_request(data, variables);
  return data;
}

void cgi_request(request_data& data, const char* const* variables) {
  set_variable(data.method, variables, "REQUEST_METHOD");
  if (data.method.empty()) data.method = "GET";
  set_variable(data.url, variables, "SCRIPT_NAME");
  set_variable(data.path_info, variables, "PATH_INFO");
  set_variable(data.query, variables, "QUERY_STRING");
  set_variable(data.http_host, variables, "HTTP_HOST");
  set_variable(data.server_port, variables, "SERVER_PORT");
}

bool cgi_answer_without_body(std::string_view method) {
  return method == "HEAD";
}

std::string cgi_answer_bytes(const http_answer& answer, bool with_body) {
  std::string out;
  write_cgi_answer_bytes(out, answer, with_body);
  return out;
}

void write_cgi_answer_bytes(std::string& out, const http_answer& answer, bool with_body) {
  out.clear();
  out.reserve(192 + (with_body ? answer.body.size() : 0));
  append_status(out, answer, cgi_head_form);
  append_header_lines(out, answer, cgi_head_form);
  out += "\r\n";
  if (with_body) out += answer.body;
}

}  // namespace agn
