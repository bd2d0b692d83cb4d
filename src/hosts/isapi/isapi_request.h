// What the ISAPI host makes of IIS's request and hands back to it, kept apart from the
// Windows calls so that every build can test it: the module's request from the control
// block's fields and server variables, and the status and header text of an answer.
#pragma once

#include <string>
#include <string_view>

#include "framework/host_environment.h"
#include "framework/web_request.h"
#include "shell/application.h"

namespace agn {

// The host the DLL runs on: the system's ANSI code page, paths as Windows has them.
host_environment isapi_host_environment();

// The path information as the module expects it, after the extension's own address. IIS
// hands "/Opcion1" when the handler mapping allows path information (allowPathInfo="true"),
// and the whole "/ardenocgi/AGnGener.dll/Opcion1" when it does not: a leading copy of the
// "URL" variable (letters A-Z in any case, followed by the end or "/") is dropped.
std::string isapi_path_info(std::string_view url, std::string_view path_info);

// The module's request from the control block (method, path information, query string) and
// the server variables "URL", "HTTP_HOST" and "SERVER_PORT", all 8-bit text as IIS gives it.
request_data isapi_request_data(std::string_view method, std::string_view url,
                                std::string_view path_info, std::string_view query,
                                std::string_view http_host, std::string_view server_port);

// HSE_REQ_SEND_RESPONSE_HEADER_EX's two texts: "200 OK", and the header lines, each ended by
// CR LF, with the empty line that ends them. CR, LF and NUL inside a name or value are dropped.
struct isapi_head {
  std::string status;
  std::string headers;
};
isapi_head isapi_head_of(const http_answer& answer);

}  // namespace agn
