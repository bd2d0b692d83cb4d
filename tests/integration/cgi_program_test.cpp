// agngener cgi answers the request of its environment on standard output, and the FastCGI and
// CGI subcommands take the site options but no mount: the front server decides the address.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "cli/cli.h"
#include "cli_runner.h"
#include "site_fixture.h"

namespace agn {
namespace {

using testing::cli_result;
using testing::run;

// The CGI variables of one request, set for the test's duration.
class cgi_environment {
 public:
  explicit cgi_environment(std::vector<std::pair<std::string, std::string>> variables)
      : variables_(std::move(variables)) {
    for (const auto& [name, value] : variables_) setenv(name.c_str(), value.c_str(), 1);
  }
  ~cgi_environment() {
    for (const auto& [name, value] : variables_) unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> variables_;
};

TEST(CgiProgram, AnswersTheEnvironmentsRequestLikeRenderInCgiForm) {
  testing::site_fixture site;
  site.write_default_inis();
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.ocx", {18, 0, 1, 1});
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.xqal", {18, 0, 1, 2});
  const std::string drive = "C=" + site.drive_c();
  struct row {
    std::string path_info;
    std::string query;
    std::string method;
    std::string status_line;
    // The arguments a server adds for a query without "=" (RFC 3875, 4.4): its words split
    // at "+" and decoded. They are the request's, whatever they look like.
    std::vector<std::string> query_words;
  };
  const row rows[] = {
      {"/Opcion3", "P&C&/ardeno/bin/Xbap.ocx&N&M&crit&S=v", "GET", "200 OK", {}},
      {"/Opcion", "P&C&/ardeno/bin/Xbap.ocx&N&X=10", "GET", "302 Found", {}},
      {"/opcion", "P&C&/ardeno/bin/Xbap.ocx&N&X=10", "HEAD", "302 Found", {}},
      {"/Otra", "a%ZZ", "POST", "200 OK", {"a%ZZ"}},
      {"/Opcion1",
       "P&C&/ardeno/bin/Xbap.ocx&N.&M",
       "GET",
       "200 OK",
       {"P&C&/ardeno/bin/Xbap.ocx&N.&M"}},
      {"/CerrarSesion",
       "--config+%2Fnonexistent+--drive+C%3D%2F",
       "GET",
       "200 OK",
       {"--config", "/nonexistent", "--drive", "C=/"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.path_info);
    const std::string url = "https://srv.example:8443/cgi/Gen.dll" + r.path_info + "?" + r.query;
    const cli_result rendered = run({"render", "--drive", drive, "--mount", "/cgi/Gen.dll", url});
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    const std::size_t head_end = rendered.out.find("\r\n\r\n");
    const std::string body = rendered.out.substr(head_end + 4);

    const cgi_environment env({{"GATEWAY_INTERFACE", "CGI/1.1"},
                               {"REQUEST_METHOD", r.method},
                               {"SCRIPT_NAME", "/cgi/Gen.dll"},
                               {"PATH_INFO", r.path_info},
                               {"QUERY_STRING", r.query},
                               {"HTTP_HOST", "srv.example:8443"},
                               {"SERVER_PORT", "8443"}});
    std::vector<std::string> args{"cgi", "--drive", drive};
    args.insert(args.end(), r.query_words.begin(), r.query_words.end());
    const cli_result got = run(args);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out.starts_with("Status: " + r.status_line + "\r\n")) << got.out;
    const std::size_t got_head_end = got.out.find("\r\n\r\n");
    ASSERT_NE(got_head_end, std::string::npos);
    EXPECT_EQ(got.out.substr(got_head_end + 4), r.method == "HEAD" ? "" : body);
    // The same headers as render gives, but for the status line and the server's name.
    std::string want_headers = rendered.out.substr(rendered.out.find("\r\n") + 2,
                                                   head_end - rendered.out.find("\r\n") - 2);
    want_headers.erase(want_headers.find("\r\nServer: agngener"), 18);
    EXPECT_EQ(got.out.substr(got.out.find("\r\n") + 2, got_head_end - got.out.find("\r\n") - 2),
              want_headers);
  }
}

// Words that are not the query's are the wrapper's: an unknown option among them is a mistake
// even inside a CGI request.
TEST(CgiProgram, UnknownOptionsAreRefusedInsideACgiRequest) {
  const cgi_environment env({{"GATEWAY_INTERFACE", "CGI/1.1"},
                             {"REQUEST_METHOD", "GET"},
                             {"SCRIPT_NAME", "/ardenocgi/AGnGener.dll"},
                             {"PATH_INFO", "/CerrarSesion"},
                             {"QUERY_STRING", "x"}});
  const testing::refused_command rows[] = {
      {{"cgi", "--confg", "/etc/agngener/agngener.conf", "x"},
       "unknown option \"--confg\" for cgi (did you mean \"--config\"?)"},
      {{"cgi", "--confg=/etc/agngener/agngener.conf"}, "unknown option \"--confg\" for cgi"},
      {{"cgi", "stray"}, "cgi has no place for \"stray\""},
      {{"cgi", "--mount", "/a", "x"}, "unknown option \"--mount\" for cgi"},
  };
  testing::expect_refused(rows);
}

TEST(CgiProgram, ArgumentsOutsideACgiRequestAndMountsAreRefused) {
  const testing::refused_command rows[] = {
      {{"cgi", "stray"}, "cgi has no place for \"stray\""},
      {{"cgi", "--mount", "/a"}, "--mount"},
      {{"fcgi", "--mount", "/a"}, "--mount"},
      {{"fcgi", "--threads", "0"}, "--threads"},
  };
  testing::expect_refused(rows);
}

TEST(CgiProgram, HelpNamesTheOptionsOfEachHost) {
  const cli_result fcgi = run({"fcgi", "--help"});
  EXPECT_EQ(fcgi.status, 0);
  for (const char* word : {"--listen", "unix:PATH", "--threads", "--drive", "--config", "--pool"}) {
    EXPECT_NE(fcgi.out.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(fcgi.out.find("--mount"), std::string::npos);
  const cli_result cgi = run({"cgi", "--help"});
  EXPECT_EQ(cgi.status, 0);
  EXPECT_NE(cgi.out.find("SCRIPT_NAME"), std::string::npos);
  EXPECT_EQ(cgi.out.find("--mount"), std::string::npos);
}

}  // namespace
}  // namespace agn
