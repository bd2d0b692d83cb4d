// The application's own answers: the status-500 page, made where the framework makes it, with
// hostile messages and path information; and an answer refilled request after request.
#include <gtest/gtest.h>

#include "shell/application.h"

#include "site_fixture.h"

namespace agn {
namespace {

using namespace std::string_literals;
using testing::make_request;
using testing::site_fixture;

// The page with the message and the path information as they must stand in it.
std::string server_error_page(std::string_view message, std::string_view path_info) {
  return "<html><head><title>Internal Application Error</title></head>\r\n"
         "<body><h1>Internal Application Error</h1>\r\n<p>"s +
         std::string(message) + "</p>\r\n<p>PathInfo: " + std::string(path_info) +
         "</p>\r\n</body></html>\r\n";
}

TEST(ServerErrorPage, MessageAndPathInformationLandEscaped) {
  struct hostile_case {
    std::string message;
    std::string path_info;
    std::string message_written;  // in the page, as windows-1252 bytes
    std::string path_info_written;
  };
  const hostile_case cases[] = {
      {"<script>alert(1)</script>", "/Opcion1/<script>alert(1)</script>",
       "&lt;script&gt;alert(1)&lt;/script&gt;", "/Opcion1/&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"><img src=x onerror=alert(1)>", "/\"'><svg onload=x>",
       "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;", "/&quot;'&gt;&lt;svg onload=x&gt;"},
      {"</p></body></html><p>", "/</p><h1>x</h1>", "&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;&lt;p&gt;",
       "/&lt;/p&gt;&lt;h1&gt;x&lt;/h1&gt;"},
      // Text that is already escaped is escaped once more, never taken as markup.
      {"a&amp;b &lt;", "/a&#60;b", "a&amp;amp;b &amp;lt;", "/a&amp;#60;b"},
      // Line breaks stay text inside the paragraph; they cannot end the answer's headers.
      {"x\r\n\r\nHTTP/1.1 200 OK\r\n", "/a\r\nb", "x\r\n\r\nHTTP/1.1 200 OK\r\n", "/a\r\nb"},
      // The whole message, a NUL included, and characters through the code page.
      {"a\0b<"s, "/", "a\0b&lt;"s, "/"},
      {"N\xC3\xB3mina \xE2\x82\xAC \xE4\xB8\xAD", "/N\xC3\xB3mina", "N\xF3mina \x80 ?",
       "/N\xF3mina"},
      {"", "", "", ""},
  };
  const auto ansi = code_page::open("windows-1252");
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.message);
    const http_answer answer = server_error(c.message, c.path_info, *ansi);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.reason, "Internal Server Error");
    EXPECT_EQ(answer.body, server_error_page(c.message_written, c.path_info_written));
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "text/html; charset=windows-1252"},
        {"Content-Length", std::to_string(answer.body.size())}};
    EXPECT_EQ(answer.headers, headers);
  }
}

TEST(ServerErrorPage, APoolRefusalNamesTheRequestsPathEscaped) {
  site_fixture site;
  web_application app(site.environment(), 0);
  // The path information arrives as windows-1252 bytes and is escaped after widening.
  const http_answer answer =
      app.handle(make_request({.path_info = "/Opcion1/<b>\"&\xE9", .query = "a&b"}));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body,
            server_error_page(
                "Maximum number of concurrent connections exceeded.  Please try again later",
                "/Opcion1/&lt;b&gt;&quot;&amp;\xE9"));
}

// A host that passes the same answer for every request gets, each time, the answer that a fresh
// one would get: nothing of the answer before (a redirect's Location, a failure's flag and
// message, a longer body) is left in it.
TEST(RefilledAnswer, EachRequestGetsWhatAFreshAnswerGets) {
  site_fixture site;
  site.write_default_inis();
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Prog.ocx", {18, 0, 1, 1});
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.xqal", {18, 0, 1, 1});
  // Two applications of one instance each, served the same requests in the same order, so that
  // what an instance keeps from one request to the next is the same in both.
  web_application fresh_app(site.environment(), 1);
  web_application refilled_app(site.environment(), 1);
  const testing::request_line steps[] = {
      {.path_info = "/Opcion", .query = "P&C&/ardeno/bin/Xbap.ocx&N"},           // redirect
      {.path_info = "/Opcion", .query = "Nomina&CID&/ardeno/bin/Prog.ocx&N&1"},  // page
      {.path_info = "/Opcion1", .query = "P"},                                   // failure page
      {.path_info = "/Opcion", .query = "P&C&/ardeno/bin/Xbap.ocx&N"},           // redirect
      {.path_info = "/Otra"},                                                    // error route
      {.path_info = "/Opcion1", .query = "P"},                                   // failure page
      {.path_info = "/Opcion", .query = "P&C&/ardeno/bin/Xbap.ocx&N", .url = "/ard\xE9no"},
      {.path_info = "/Opcion", .query = "%ZZ"},  // bad query
      {.path_info = "/Opcion", .query = "Nomina&CID&/ardeno/bin/Prog.ocx&N&1"},
  };
  http_answer refilled;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.path_info + "?" + step.query + " at " + step.url);
    const request_data data = make_request(step);
    const http_answer fresh = fresh_app.handle(data);
    refilled_app.handle(data, refilled);
    EXPECT_EQ(refilled.status, fresh.status);
    EXPECT_EQ(refilled.reason, fresh.reason);
    EXPECT_EQ(refilled.headers, fresh.headers);
    EXPECT_EQ(refilled.body, fresh.body);
    EXPECT_EQ(refilled.route, fresh.route);
    EXPECT_EQ(refilled.failure, fresh.failure);
    EXPECT_EQ(refilled.failure_message, fresh.failure_message);
  }
}

}  // namespace
}  // namespace agn
