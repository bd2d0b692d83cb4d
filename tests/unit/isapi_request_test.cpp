// What the ISAPI host makes of the control block: the path information after the extension's
// address whichever way IIS hands it, and the header text it gives back.
#include "hosts/isapi/isapi_request.h"

#include <gtest/gtest.h>

namespace agn {
namespace {

TEST(IsapiRequest, PathInformationIsWhatFollowsTheExtensionsAddress) {
  struct row {
    std::string url;
    std::string path_info;  // lpszPathInfo
    std::string expected;
  };
  const row rows[] = {
      // allowPathInfo="true": IIS hands the part after the DLL.
      {"/ardenocgi/AGnGener.dll", "/Opcion1", "/Opcion1"},
      {"/ardenocgi/AGnGener.dll", "", ""},
      {"/ardenocgi/AGnGener.dll", "/", "/"},
      // allowPathInfo="false": the whole path, the extension's address first, in any case.
      {"/ardenocgi/AGnGener.dll", "/ardenocgi/AGnGener.dll/Opcion1", "/Opcion1"},
      {"/ardenocgi/AGnGener.dll", "/ARDENOCGI/agngener.DLL/opcion1/x", "/opcion1/x"},
      {"/ardenocgi/AGnGener.dll", "/ardenocgi/AGnGener.dll", ""},
      // Only a whole leading copy is dropped.
      {"/ardenocgi/AGnGener.dll", "/ardenocgi/AGnGener.dllx/Opcion1",
       "/ardenocgi/AGnGener.dllx/Opcion1"},
      {"/ardenocgi/AGnGener.dll", "/Opcion1/ardenocgi/AGnGener.dll",
       "/Opcion1/ardenocgi/AGnGener.dll"},
      {"", "/Opcion1", "/Opcion1"},
      // Only A-Z fold: an accented capital is another letter.
      {"/cgi/\xC9.dll", "/cgi/\xE9.dll/Opcion1", "/cgi/\xE9.dll/Opcion1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url + " | " + r.path_info);
    EXPECT_EQ(isapi_path_info(r.url, r.path_info), r.expected);
    const request_data data =
        isapi_request_data("GET", r.url, r.path_info, "a=1&b", "srv:81", "81");
    EXPECT_EQ(data.path_info, r.expected);
    EXPECT_EQ(data.url, r.url);
    EXPECT_EQ(data.query, "a=1&b");
    EXPECT_EQ(data.http_host, "srv:81");
    EXPECT_EQ(data.server_port, "81");
  }
}

TEST(IsapiRequest, TheHeadHoldsStatusAndHeadersAsTheAnswerHasThem) {
  http_answer redirect;
  redirect.status = 302;
  redirect.reason = "Found";
  redirect.headers = {{"Content-Type", "text/html; charset=windows-1252"},
                      {"Content-Length", "12"},
                      {"Location", "/ardenocgi/AGnGener.dll/opcion1?a&b"}};
  const isapi_head head = isapi_head_of(redirect);
  EXPECT_EQ(head.status, "302 Found");
  EXPECT_EQ(
      head.headers,
      "Content-Type: text/html; charset=windows-1252\r\nContent-Length: 12\r\n"
      "Location: /ardenocgi/AGnGener.dll/opcion1?a&b\r\nX-Content-Type-Options: nosniff\r\n\r\n");

  // Request text in a value cannot start a header of its own or end the block early.
  http_answer hostile;
  hostile.headers = {{"Location", std::string("/x\r\nSet-Cookie: a=1\0z", 21)}};
  const isapi_head safe = isapi_head_of(hostile);
  EXPECT_EQ(safe.status, "200 OK");
  EXPECT_EQ(safe.headers,
            "Location: /xSet-Cookie: a=1z\r\nX-Content-Type-Options: nosniff\r\n\r\n");
}

}  // namespace
}  // namespace agn
