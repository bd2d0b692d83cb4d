// What every request read from CGI variables and every CGI answer must hold, shared by the
// FastCGI parameter and the CGI environment fuzzers, in the fresh forms and in the refilled
// ones that fcgi keeps per thread. A broken property aborts.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/common/cgi_mapping.h"
#include "shell/application.h"
#include "site_fixture.h"

namespace agn::fuzz {

// A small site, so that launch routes reach the INI files and the version reader.
inline web_application& fuzz_application() {
  static testing::site_fixture site;
  static web_application app = [] {
    site.write_default_inis();
    site.add_versioned("c/Sitios/Erp/ardeno/bin/P.ocx", {18, 0, 1, 1});
    site.add_versioned("c/Sitios/Erp/ardeno/bin/P.xqal", {18, 0, 1, 2});
    site.add_versioned("c/Sitios/Rh/n/bin/N.xqpl", {20, 1, 0, 4});
    return web_application(site.environment());
  }();
  return app;
}

// The first entry NAME=... as a reader would find it by hand.
inline std::string first_value(const std::vector<std::string>& entries, std::string_view name,
                               std::string_view fallback = "") {
  for (const std::string& e : entries) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::string(fallback);
}

inline void check(bool ok) {
  if (!ok) std::abort();
}

// Maps the entries (no NUL inside any), runs the module and checks the request and answer.
inline void check_cgi_request(const std::vector<std::string>& entries) {
  std::vector<const char*> pointers;
  for (const std::string& e : entries) pointers.push_back(e.c_str());
  pointers.push_back(nullptr);
  const request_data data = cgi_request(pointers.data());
  // fcgi refills one request per thread: each must come out as a fresh one, whatever the one
  // before held.
  static request_data kept;
  cgi_request(kept, pointers.data());
  check(kept == data);
  std::string method = first_value(entries, "REQUEST_METHOD");
  if (method.empty()) method = "GET";
  check(data.method == method);
  check(data.url == first_value(entries, "SCRIPT_NAME"));
  check(data.path_info == first_value(entries, "PATH_INFO"));
  check(data.query == first_value(entries, "QUERY_STRING"));
  check(data.http_host == first_value(entries, "HTTP_HOST"));
  check(data.server_port == first_value(entries, "SERVER_PORT"));

  const http_answer answer = fuzz_application().handle(data);
  const bool with_body = !cgi_answer_without_body(data.method);
  const std::string bytes = cgi_answer_bytes(answer, with_body);
  static std::string kept_bytes;
  write_cgi_answer_bytes(kept_bytes, answer, with_body);
  check(kept_bytes == bytes);
  // The status line first, then header lines of "Name: value" with no CR or LF inside, one
  // Content-Length equal to the body's size, an empty line, and the body (none for HEAD).
  check(bytes.rfind("Status: " + std::to_string(answer.status) + " ", 0) == 0);
  const std::size_t head_end = bytes.find("\r\n\r\n");
  check(head_end != std::string::npos);
  const std::string_view head(bytes.data(), head_end + 2);
  int lengths = 0;
  for (std::size_t pos = 0; pos < head.size();) {
    const std::size_t end = head.find("\r\n", pos);
    check(end != std::string_view::npos);
    const std::string_view line = head.substr(pos, end - pos);
    check(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
    if (pos > 0) check(line.find(": ") != std::string_view::npos);
    if (line.rfind("Content-Length: ", 0) == 0) {
      ++lengths;
      check(line.substr(16) == std::to_string(answer.body.size()));
    }
    pos = end + 2;
  }
  check(lengths == 1);
  check(bytes.substr(head_end + 4) == (with_body ? answer.body : std::string()));
}

}  // namespace agn::fuzz
