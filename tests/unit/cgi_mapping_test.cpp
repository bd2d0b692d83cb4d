// The CGI meta-variables read into the module's request, and the module's answer written as a
// CGI response: the two pure functions under the FastCGI and CGI hosts.
#include "hosts/common/cgi_mapping.h"

#include <gtest/gtest.h>

#include <vector>

namespace agn {
namespace {

// A NULL-terminated "NAME=VALUE" array as the environment gives it.
struct variables {
  // The pointers are taken after the strings have settled in the member text, so they point into
  // storage this object owns. Nothing may be added to text afterwards, and a copy of the object
  // would still point into the original's strings. The closing null ends the array; with no
  // entries it is the sole element.
  explicit variables(std::vector<std::string> entries) : text(std::move(entries)) {
    for (const auto& e : text) pointers.push_back(e.c_str());
    pointers.push_back(nullptr);
  }
  const char* const* get() const { return pointers.data(); }
  std::vector<std::string> text;
  std::vector<const char*> pointers;
};

// Runs both forms of the reader on the same rows: the one that returns a request and the one that
// fills an existing one.
TEST(CgiRequest, ReadsTheAddressPathQueryHostAndPortAsTheFrontServerSendsThem) {
  struct row {
    const char* what;
    std::vector<std::string> entries;
    // Filled by position: method, url, path information, query, host, port. In the first row the
    // host keeps its own 8443 while the port is 443 from SERVER_PORT, and SERVER_NAME shows up
    // nowhere.
    request_data want;
  };
  const row rows[] = {
      {"every variable, the query raw and the path information decoded by the front",
       {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=POST", "SCRIPT_NAME=/ardenocgi/AGnGener.dll",
        "PATH_INFO=/Opcion1", "QUERY_STRING=N%F3mina+M&C&/a/b.ocx&N&EMP%3D01",
        "HTTP_HOST=srv.example:8443", "SERVER_PORT=443", "SERVER_NAME=other"},
       {"POST", "/ardenocgi/AGnGener.dll", "/Opcion1", "N%F3mina+M&C&/a/b.ocx&N&EMP%3D01",
        "srv.example:8443", "443"}},
      {"nothing given: GET and empty values", {}, {"GET", "", "", "", "", ""}},
      {"empty values stay empty, an empty method reads as GET",
       {"REQUEST_METHOD=", "SCRIPT_NAME=", "PATH_INFO=", "QUERY_STRING=", "HTTP_HOST=",
        "SERVER_PORT="},
       {"GET", "", "", "", "", ""}},
      {"a name only begins another one; the first of two entries wins",
       {"PATH_INFO_EXTRA=/x", "PATH_INFOX=/y", "SCRIPT_NAMES=/z", "PATH_INFO=/Opcion3",
        "PATH_INFO=/Opcion5", "HTTP_HOSTNAME=bad", "HTTP_HOST=h"},
       {"GET", "", "/Opcion3", "", "h", ""}},
      {"\"=\" and odd bytes in a value are kept",
       {"QUERY_STRING=a=b=c&\xE9\x01\"<", "PATH_INFO=/Opcion2=x", "HTTP_HOST=[::1]:81"},
       {"GET", "", "/Opcion2=x", "a=b=c&\xE9\x01\"<", "[::1]:81", ""}},
      {"names compare exactly",
       {"path_info=/Opcion1", "Query_String=x", "HEAD=1"},
       {"GET", "", "", "", "", ""}},
  };
  // The rows also go, one after another, into one request refilled as the FastCGI host refills
  // its own: a value missing from a row must not keep the row before's.
  request_data refilled;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Must stay alive through both reads, since get() hands out pointers into its strings.
    const variables v(r.entries);
    // The second row shows why order matters: after the POST row it gives no variables, so the
    // method must fall back to GET and the other five fields must be emptied.
    cgi_request(refilled, v.get());
    for (const request_data& got : {cgi_request(v.get()), refilled}) {
      EXPECT_EQ(got.method, r.want.method);
      EXPECT_EQ(got.url, r.want.url);
      EXPECT_EQ(got.path_info, r.want.path_info);
      EXPECT_EQ(got.query, r.want.query);
      EXPECT_EQ(got.http_host, r.want.http_host);
      EXPECT_EQ(got.server_port, r.want.server_port);
    }
  }
  // A null array, unlike an array holding just the null end, must be accepted too.
  EXPECT_EQ(cgi_request(nullptr).method, "GET");
}

// Whole outputs are compared, so header order counts: status, the answer's own headers, a length
// if none was given, nosniff, a blank line, then the body.
TEST(CgiAnswer, StartsWithTheStatusAndCarriesTheModulesHeadersAndLength) {
  http_answer page;
  // 18 bytes: 6 + 2 for the opening tag and line break, 1 for \xE9, 7 + 2 for the closing ones.
  page.body = "<HTML>\r\n\xE9</HTML>\r\n";
  page.headers = {{"Content-Type", "text/html; charset=windows-1252"},
                  {"Content-Length", std::to_string(page.body.size())}};

  http_answer redirect;
  redirect.status = 302;
  redirect.reason = "Found";
  // No Content-Length is set here, so the writer has to count these 5 bytes, and HEAD must still
  // report 5.
  redirect.body = "moved";
  redirect.headers = {{"Content-Type", "text/html; charset=windows-1252"},
                      {"Location", "/ardenocgi/AGnGener.dll/opcion1?N%F3mina&%2Fa%2Fb.ocx&&X"}};

  http_answer refused;
  refused.status = 500;
  refused.reason = "Internal Server Error";
  refused.body = "busy";
  refused.headers = {{"Status", "200 OK"}, {"Content-Type", "text/html"}};

  http_answer injected;
  injected.status = 302;
  injected.reason = "Fo\r\nund";
  // The explicit length of 22 keeps the NUL and the y behind it; a plain literal would stop at the
  // NUL.
  injected.headers = {{"Location", std::string("/x\r\nSet-Cookie: a=b\n\0y", 22)},
                      {"X-\rA", "1"},
                      {"Sta\ntus", "200 OK"},
                      {"Content-\r\nLength", "0"}};

  struct row {
    const char* what;
    // A reference, so the answers above must outlive the rows.
    const http_answer& answer;
    bool with_body;
    std::string want;
  };
  const row rows[] = {
      {"a page: its own length kept", page, true,
       "Status: 200 OK\r\nContent-Type: text/html; charset=windows-1252\r\nContent-Length: 18"
       "\r\nX-Content-Type-Options: nosniff\r\n\r\n<HTML>\r\n\xE9</HTML>\r\n"},
      {"a redirect: the status line names it, Location exactly as built, length added", redirect,
       true,
       "Status: 302 Found\r\nContent-Type: text/html; charset=windows-1252\r\n"
       "Location: /ardenocgi/AGnGener.dll/opcion1?N%F3mina&%2Fa%2Fb.ocx&&X\r\n"
       "Content-Length: 5\r\nX-Content-Type-Options: nosniff\r\n\r\nmoved"},
      {"HEAD: the same headers, no body", redirect, false,
       "Status: 302 Found\r\nContent-Type: text/html; charset=windows-1252\r\n"
       "Location: /ardenocgi/AGnGener.dll/opcion1?N%F3mina&%2Fa%2Fb.ocx&&X\r\n"
       "Content-Length: 5\r\nX-Content-Type-Options: nosniff\r\n\r\n"},
      {"a Status header of the answer never competes with the status", refused, true,
       "Status: 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: 4\r\n"
       "X-Content-Type-Options: nosniff\r\n\r\nbusy"},
      {"CR, LF and NUL cannot split a header line", injected, true,
       "Status: 302 Found\r\nLocation: /xSet-Cookie: a=by\r\nX-A: 1\r\nContent-Length: 0\r\n"
       "X-Content-Type-Options: nosniff\r\n\r\n"},
  };
  std::string refilled;  // as the FastCGI host writes every answer into the same text
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(cgi_answer_bytes(r.answer, r.with_body), r.want);
    // The HEAD row follows the same redirect with its body, so a leftover "moved" would show here.
    write_cgi_answer_bytes(refilled, r.answer, r.with_body);
    EXPECT_EQ(refilled, r.want);
  }
}

TEST(CgiAnswer, OnlyHeadGoesWithoutABody) {
  EXPECT_TRUE(cgi_answer_without_body("HEAD"));
  // The match is case-sensitive: "head" still gets a body, as does an empty method.
  for (const char* method : {"GET", "POST", "head", "OPTIONS", ""}) {
    EXPECT_FALSE(cgi_answer_without_body(method)) << method;
  }
}

}  // namespace
}  // namespace agn
