// The ISAPI host: AGnGener.dll as the Windows web server loads it. The three exports start
// the application, answer each request through the module, and release the application when
// the server unloads the library. Everything IIS hands over is read here and nowhere else.
#include <windows.h>
// windows.h first: httpext.h relies on its types.
#include <httpext.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "hosts/isapi/isapi_request.h"
#include "shell/application.h"

namespace {

using agn::http_answer;
using agn::web_application;

// The application between GetExtensionVersion and TerminateExtension. A request holds the
// lock shared for its whole run, so TerminateExtension, which takes it exclusively, waits for
// the requests in flight before it releases the pool.
std::shared_mutex application_lock;
std::unique_ptr<web_application> application;

// Server variables are short; a value that keeps growing past this is refused, not cut.
constexpr DWORD largest_server_variable = 1024 * 1024;

// A server variable, asked again with the size IIS names while the buffer is too small;
// empty when the server has no such variable, nothing on any other failure.
std::optional<std::string> server_variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name) {
  std::string buffer(256, '\0');
  for (int attempt = 0; attempt < 16; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), buffer.data(), &size)) {
      // size counts the terminating NUL; the text ends at the first NUL in any case.
      const std::size_t filled = std::min<std::size_t>(size, buffer.size());
      buffer.resize(::strnlen(buffer.data(), filled));
      return buffer;
    }
    const DWORD failure = GetLastError();
    if (failure == ERROR_INVALID_INDEX || failure == ERROR_NO_DATA) return std::string();
    if (failure != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    const std::size_t wanted = std::max<std::size_t>(size, buffer.size() * 2);
    if (wanted > largest_server_variable) return std::nullopt;
    buffer.assign(wanted, '\0');
  }
  return std::nullopt;
}

std::string_view text_or_empty(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}

// Hands every byte to WriteClient, which may take fewer than offered; a server that keeps
// taking none has lost its client.
bool write_all(EXTENSION_CONTROL_BLOCK* ecb, std::string_view bytes) {
  int idle_rounds = 0;
  while (!bytes.empty()) {
    DWORD count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!ecb->WriteClient(ecb->ConnID, const_cast<char*>(bytes.data()), &count, HSE_IO_SYNC)) {
      return false;
    }
    if (count == 0) {
      if (++idle_rounds == 64) return false;
      continue;
    }
    idle_rounds = 0;
    bytes.remove_prefix(std::min<std::size_t>(count, bytes.size()));
  }
  return true;
}

// Status and headers through HSE_REQ_SEND_RESPONSE_HEADER_EX, then the body.
bool send_answer(EXTENSION_CONTROL_BLOCK* ecb, const http_answer& answer) {
  const agn::isapi_head head = agn::isapi_head_of(answer);
  HSE_SEND_HEADER_EX_INFO info{};
  info.pszStatus = head.status.c_str();
  info.cchStatus = static_cast<DWORD>(head.status.size());
  info.pszHeader = head.headers.c_str();
  info.cchHeader = static_cast<DWORD>(head.headers.size());
  info.fKeepConn = TRUE;
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr,
                                  nullptr)) {
    return false;
  }
  return write_all(ecb, answer.body);
}

// The framework's status-500 page for what fails before the module is reached.
DWORD send_server_error(EXTENSION_CONTROL_BLOCK* ecb, std::string_view message) {
  const http_answer answer =
      agn::server_error(message, text_or_empty(ecb->lpszPathInfo), *agn::code_page::ansi());
  return send_answer(ecb, answer) ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
}

DWORD serve(EXTENSION_CONTROL_BLOCK* ecb) {
  std::shared_lock lock(application_lock);
  if (!application) return send_server_error(ecb, "The extension is not running");
  const std::optional<std::string> url = server_variable(ecb, "URL");
  const std::optional<std::string> host = server_variable(ecb, "HTTP_HOST");
  const std::optional<std::string> port = server_variable(ecb, "SERVER_PORT");
  if (!url || !host || !port) return send_server_error(ecb, "A server variable could not be read");
  const agn::request_data data = agn::isapi_request_data(
      text_or_empty(ecb->lpszMethod), *url, text_or_empty(ecb->lpszPathInfo),
      text_or_empty(ecb->lpszQueryString), *host, *port);
  // The answer leaves while the module instance is still taken, as the framework sends it
  // from inside the request.
  bool sent = false;
  application->handle(data, [&](const http_answer& answer) { sent = send_answer(ecb, answer); });
  return sent ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
}

}  // namespace

extern "C" {

BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
  try {
    version->dwExtensionVersion = HSE_VERSION;
    constexpr std::string_view description = "AGnGener";
    std::memcpy(version->lpszExtensionDesc, description.data(), description.size());
    version->lpszExtensionDesc[description.size()] = '\0';
    std::unique_lock lock(application_lock);
    if (!application) {
      application = std::make_unique<web_application>(agn::isapi_host_environment());
    }
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  try {
    return serve(ecb);
  } catch (...) {
    // Nothing may escape into the server's worker process.
    return HSE_STATUS_ERROR;
  }
}

BOOL WINAPI TerminateExtension(DWORD /*flags*/) {
  try {
    std::unique_lock lock(application_lock);
    application.reset();
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

}  // extern "C"
