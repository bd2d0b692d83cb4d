// A test host that plays IIS for AGnGener.dll (test code, not product): it loads the DLL with
// LoadLibraryW, calls GetExtensionVersion, drives each request through an
// EXTENSION_CONTROL_BLOCK filled as IIS fills it, writes every answer to a file, and ends with
// TerminateExtension.
//
//   iis_host [options] DLL REQUESTS ANSWERS
//
// REQUESTS: one request a line, six fields separated by tabs: method, the "URL" variable (the
// extension's address), the path information after it, the query string, the "HTTP_HOST" and
// the "SERVER_PORT" variables.
// ANSWERS: per request, in the order of REQUESTS, a line
//   "=== INDEX status=S rc=R stack=BYTES retries=N writes=W faults=F size=BYTES"
// then that many bytes: "HTTP/1.1 " and the status text, the header text, the body; then "\n".
//
// Options:
//   --concurrent        every request on a thread of its own, all at once
//   --hold N            with --concurrent: the first N requests wait inside WriteClient until
//                       every other request is answered; the others start only once all N wait
//   --terminate-held    with --hold: call TerminateExtension while the N are held, and report
//                       whether it waited for them ("terminate waited=1 returned=1" on stdout)
//   --stack KB          stack reserved for each request's thread (default 256)
//   --full-path-info    lpszPathInfo carries the extension's address too (allowPathInfo="false")
//   --write-chunk N     WriteClient takes at most N bytes a call, and nothing on every 4th call
#include <windows.h>
// windows.h first: httpext.h relies on its types.
#include <httpext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct request {
  std::string method, url, path_info, query, host, port;
  std::string full_path_info;  // what lpszPathInfo points at

  // What the host saw.
  bool held = false;
  std::string status;
  std::string headers;
  std::string body;
  int header_calls = 0;
  int writes = 0;
  int retries = 0;  // GetServerVariable calls answered ERROR_INSUFFICIENT_BUFFER
  int faults = 0;   // calls out of order: a write before the header, a second header
  DWORD rc = 0;
  std::size_t stack_used = 0;
};

// The control block first, so that a callback finds its request from the block's address.
struct connection {
  EXTENSION_CONTROL_BLOCK ecb;
  request* req;
};

struct settings {
  bool concurrent = false;
  int hold = 0;
  bool terminate_held = false;
  std::size_t stack_bytes = 256 * 1024;
  bool full_path_info = false;
  std::size_t write_chunk = 1000;
};

settings options;
PFN_HTTPEXTENSIONPROC extension_proc = nullptr;
PFN_TERMINATEEXTENSION terminate_extension = nullptr;
HANDLE all_held = nullptr;  // set when the hold-th request waits
HANDLE release = nullptr;   // set to let the held requests go on
LONG waiting = 0;

constexpr DWORD wait_limit_ms = 60000;
constexpr unsigned char stack_fill = 0xA5;

request& request_of(HCONN conn) {
  return *static_cast<connection*>(conn)->req;
}

BOOL WINAPI get_server_variable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
  request& r = request_of(conn);
  const std::string wanted = name;
  const std::string* value = nullptr;
  if (wanted == "URL" || wanted == "SCRIPT_NAME") value = &r.url;
  if (wanted == "HTTP_HOST") value = &r.host;
  if (wanted == "SERVER_PORT") value = &r.port;
  if (wanted == "REQUEST_METHOD") value = &r.method;
  if (wanted == "QUERY_STRING") value = &r.query;
  if (value == nullptr) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  const DWORD needed = static_cast<DWORD>(value->size() + 1);
  if (size == nullptr || buffer == nullptr || *size < needed) {
    ++r.retries;
    if (size != nullptr) *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, value->c_str(), needed);
  *size = needed;
  return TRUE;
}

BOOL WINAPI write_client(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD /*reserved*/) {
  request& r = request_of(conn);
  if (r.header_calls == 0) ++r.faults;
  if (r.held && r.writes == 0) {
    if (InterlockedIncrement(&waiting) == options.hold) SetEvent(all_held);
    if (WaitForSingleObject(release, wait_limit_ms) != WAIT_OBJECT_0) {
      SetLastError(ERROR_TIMEOUT);
      return FALSE;
    }
  }
  ++r.writes;
  // A slow client: part of what is offered, and now and then nothing at all.
  const std::size_t taken =
      r.writes % 4 == 0 ? 0 : std::min<std::size_t>(*bytes, options.write_chunk);
  r.body.append(static_cast<const char*>(buffer), taken);
  *bytes = static_cast<DWORD>(taken);
  return TRUE;
}

BOOL WINAPI read_client(HCONN, LPVOID, LPDWORD size) {
  *size = 0;
  return TRUE;
}

BOOL WINAPI server_support(HCONN conn, DWORD request_kind, LPVOID buffer, LPDWORD, LPDWORD) {
  request& r = request_of(conn);
  if (request_kind != HSE_REQ_SEND_RESPONSE_HEADER_EX || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (++r.header_calls > 1 || r.writes > 0) ++r.faults;
  const auto* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(buffer);
  r.status.assign(info->pszStatus, info->cchStatus);
  r.headers.assign(info->pszHeader, info->cchHeader);
  return TRUE;
}

void run_request(request& r) {
  connection c{};
  c.req = &r;
  EXTENSION_CONTROL_BLOCK& ecb = c.ecb;
  ecb.cbSize = sizeof ecb;
  ecb.dwVersion = HSE_VERSION;
  ecb.ConnID = &c;
  ecb.lpszMethod = r.method.data();
  ecb.lpszQueryString = r.query.data();
  ecb.lpszPathInfo = r.full_path_info.data();
  ecb.lpszPathTranslated = const_cast<char*>("");
  ecb.lpszContentType = const_cast<char*>("");
  ecb.GetServerVariable = get_server_variable;
  ecb.WriteClient = write_client;
  ecb.ReadClient = read_client;
  ecb.ServerSupportFunction = server_support;
  r.rc = extension_proc(&ecb);
}

// The request's thread: the stack below this frame, down to the budget, is filled with a
// pattern before the request and scanned after it; the deepest byte changed gives the depth.
DWORD WINAPI request_thread(LPVOID arg) {
  request& r = *static_cast<request*>(arg);
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  const ULONG_PTR guard_room = 4 * 4096;  // the guard pages at the very end stay untouched
  ULONG_PTR floor = high > options.stack_bytes ? high - options.stack_bytes : low;
  floor = std::max(floor, low + guard_room);
  const ULONG_PTR here = reinterpret_cast<ULONG_PTR>(__builtin_frame_address(0));
  // Leave room below this frame for the fill's own stores; byte by byte downwards, as the
  // stack's guard page expects it to grow.
  const ULONG_PTR top = here - 512;
  for (ULONG_PTR p = top; p-- > floor;) *reinterpret_cast<volatile unsigned char*>(p) = stack_fill;
  run_request(r);
  ULONG_PTR first = floor;
  while (first < top && *reinterpret_cast<volatile const unsigned char*>(first) == stack_fill) {
    ++first;
  }
  r.stack_used = high - first;
  return 0;
}

HANDLE start(request& r) {
  return CreateThread(nullptr, options.stack_bytes, request_thread, &r,
                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
}

bool finish(HANDLE thread) {
  const bool done = WaitForSingleObject(thread, wait_limit_ms) == WAIT_OBJECT_0;
  CloseHandle(thread);
  return done;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

bool read_requests(const char* path, std::vector<std::unique_ptr<request>>& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::vector<std::string> f = split_tabs(line);
    if (f.size() != 6) return false;
    auto r = std::make_unique<request>();
    r->method = f[0];
    r->url = f[1];
    r->path_info = f[2];
    r->query = f[3];
    r->host = f[4];
    r->port = f[5];
    r->full_path_info = options.full_path_info ? r->url + r->path_info : r->path_info;
    out.push_back(std::move(r));
  }
  return true;
}

DWORD WINAPI terminate_thread(LPVOID) {
  terminate_extension(HSE_TERM_MUST_UNLOAD);
  return 0;
}

// An export by its undecorated name, as IIS looks it up.
template <class Function>
Function export_of(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

int fail(const std::string& message) {
  std::fprintf(stderr, "iis_host: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--concurrent") {
      options.concurrent = true;
    } else if (a == "--hold" && has_value) {
      options.hold = std::atoi(argv[++i]);
    } else if (a == "--terminate-held") {
      options.terminate_held = true;
    } else if (a == "--stack" && has_value) {
      options.stack_bytes = static_cast<std::size_t>(std::atoi(argv[++i])) * 1024;
    } else if (a == "--full-path-info") {
      options.full_path_info = true;
    } else if (a == "--write-chunk" && has_value) {
      options.write_chunk = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 3) return fail("usage: iis_host [options] DLL REQUESTS ANSWERS");

  std::vector<std::unique_ptr<request>> requests;
  if (!read_requests(positional[1].c_str(), requests)) return fail("cannot read the requests");
  if (options.hold > static_cast<int>(requests.size())) return fail("more held than requests");

  std::wstring dll(positional[0].size() + 1, L'\0');
  dll.resize(MultiByteToWideChar(CP_ACP, 0, positional[0].c_str(), -1, dll.data(),
                                 static_cast<int>(dll.size())));
  HMODULE module = LoadLibraryW(dll.c_str());
  if (module == nullptr) return fail("LoadLibraryW failed: " + std::to_string(GetLastError()));
  const auto get_version = export_of<PFN_GETEXTENSIONVERSION>(module, "GetExtensionVersion");
  extension_proc = export_of<PFN_HTTPEXTENSIONPROC>(module, "HttpExtensionProc");
  terminate_extension = export_of<PFN_TERMINATEEXTENSION>(module, "TerminateExtension");
  if (!get_version || !extension_proc || !terminate_extension) return fail("an export is missing");
  HSE_VERSION_INFO version{};
  if (!get_version(&version)) return fail("GetExtensionVersion failed");
  std::printf("extension %u.%u %s\n", static_cast<unsigned>(HIWORD(version.dwExtensionVersion)),
              static_cast<unsigned>(LOWORD(version.dwExtensionVersion)), version.lpszExtensionDesc);

  all_held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool terminated = false;
  if (!options.concurrent) {
    for (auto& r : requests) {
      if (!finish(start(*r))) return fail("a request did not end");
    }
  } else {
    std::vector<HANDLE> held;
    for (int i = 0; i < options.hold; ++i) {
      requests[i]->held = true;
      held.push_back(start(*requests[i]));
    }
    if (options.hold > 0 && WaitForSingleObject(all_held, wait_limit_ms) != WAIT_OBJECT_0) {
      return fail("the held requests never all reached WriteClient");
    }
    std::vector<HANDLE> others;
    for (std::size_t i = options.hold; i < requests.size(); ++i)
      others.push_back(start(*requests[i]));
    for (HANDLE t : others) {
      if (!finish(t)) return fail("a request did not end");
    }
    HANDLE terminator = nullptr;
    if (options.terminate_held) {
      terminator = CreateThread(nullptr, 0, terminate_thread, nullptr, 0, nullptr);
      const bool waited = WaitForSingleObject(terminator, 500) == WAIT_TIMEOUT;
      std::printf("terminate waited=%d", waited ? 1 : 0);
    }
    SetEvent(release);
    for (HANDLE t : held) {
      if (!finish(t)) return fail("a held request did not end");
    }
    if (terminator != nullptr) {
      std::printf(" returned=%d\n", finish(terminator) ? 1 : 0);
      terminated = true;
    }
  }
  if (!terminated) terminate_extension(HSE_TERM_MUST_UNLOAD);
  FreeLibrary(module);

  std::ofstream out(positional[2], std::ios::binary);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const request& r = *requests[i];
    const std::string bytes = "HTTP/1.1 " + r.status + "\r\n" + r.headers + r.body;
    std::ostringstream line;
    line << "=== " << i << " status=" << r.status.substr(0, r.status.find(' ')) << " rc=" << r.rc
         << " stack=" << r.stack_used << " retries=" << r.retries << " writes=" << r.writes
         << " faults=" << r.faults << " size=" << bytes.size() << "\n";
    out << line.str() << bytes << "\n";
  }
  out.close();
  std::fflush(stdout);
  return out ? 0 : fail("cannot write the answers");
}
