/*
 * Builds the module's request by copying the borrowed text views into owned strings, with the path
 * information trimmed on the way, and formats an answer's status and headers.
 */
#include "hosts/isapi/isapi_request.h"

#include "hosts/common/answer_writer.h"
#include "platform/ascii.h"

namespace agn {

host_environment isapi_host_environment() {
  host_environment env;
  env.ansi = code_page::ansi();
  return env;
}

std::string isapi_path_info(std::string_view url, std::string_view path_info) {
  if (!url.empty() && ascii_istarts_with(path_info, url)) {
    const std::string_view rest = path_info.substr(url.size());
    // The next character tells whether the match is a whole address: with url "/a.dll",
    // "/a.dllx/Opcion1" leaves "x/Opcion1" and is returned uncut.
    if (rest.empty() || rest.front() == '/') return std::string(rest);
  }
  return std::string(path_info);
}

request_data isapi_request_data(std::string_view method, std::string_view url,
                                std::string_view path_info, std::string_view query,
                                std::string_view http_host, std::string_view server_port) {
  request_data data;
  data.method = std::string(method);
  data.url = std::string(url);
  data.path_info = isapi_path_info(url, path_info);
  data.query = std::string(query);
  data.http_host = std::string(http_host);
  data.server_port = std::string(server_port);
  return data;
}

isapi_head isapi_head_of(const http_answer& answer) {
  isapi_head head;
  append_status(head.status, answer, isapi_head_form);
  append_header_lines(head.headers, answer, isapi_head_form);
  // Without this empty line the client would read the body as further headers.
  head.headers += "\r\n";
  return head;
}

}  // namespace agn
