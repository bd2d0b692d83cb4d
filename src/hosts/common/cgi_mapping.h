// The CGI meta-variables (RFC 3875) that a FastCGI front server sends as parameters and a CGI
// server puts in the environment, read into the module's request; and the module's answer
// written as a CGI response. Pure functions: the FastCGI loop and the CGI program only move
// bytes around them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/application.h"

namespace agn {

// The value of NAME in a NULL-terminated array of "NAME=VALUE" strings (the environment); the
// first entry of that name wins. Names compare exactly.
std::optional<std::string_view> cgi_variable(const char* const* variables, std::string_view name);

// The request as the module sees it. The front server has already split the address: the
// extension's own address (the "URL" server variable) is SCRIPT_NAME, the path information is
// PATH_INFO (decoded, as the front server gives it), the query is QUERY_STRING as sent, and
// HTTP_HOST and SERVER_PORT are copied as given. A missing variable reads as empty; a missing
// REQUEST_METHOD as GET.
request_data cgi_request(const char* const* variables);
// The same into data, whose strings keep their memory from one request to the next.
void cgi_request(request_data& data, const char* const* variables);

// The answer as a CGI response: "Status: CODE REASON" first (always, so that a Location never
// reads as a local redirect that the front server would follow itself), then the module's
// headers with Content-Length added when missing, an empty line (all CR LF) and the body
// unless with_body is false (RFC 3875 forbids a body for HEAD). CR, LF and NUL in header text
// are dropped so that no header line can be split.
std::string cgi_answer_bytes(const http_answer& answer, bool with_body);
// The same into out, replacing what it held and keeping its memory.
void write_cgi_answer_bytes(std::string& out, const http_answer& answer, bool with_body);

// Whether the method's answer goes without a body.
bool cgi_answer_without_body(std::string_view method);

}  // namespace agn
