// The site's static files through the HTTP server: served beside the module, never in its
// place, and with HEAD answered without a body.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hosts/http/http_server.h"
#include "raw_http_client.h"
#include "site_fixture.h"

namespace agn {
namespace {

using testing::raw_connection;
using testing::simple_request;

TEST(ServeStaticFiles, ServesTheSiteFilesBesideTheModuleAndTheIndex) {
  testing::site_fixture site;
  site.write_default_inis();
  site.add_plain("www/img/BarraSuperior.png", "\x89PNG bar");
  site.add_plain("www/viewer.html", "<p>viewer</p>");
  web_application app(site.environment());
  http_server_settings settings;
  settings.port = 0;
  settings.threads = 2;
  settings.demo_index = "<p>index</p>";
  // A mount at "/" covers every path: the module and the index must still come first.
  settings.statics = static_files(std::vector<static_mount>{
      {"/", site.root() + "/www"},
      {"/ardenocgi/SolvaneViewer.xbap", site.root() + "/www/viewer.html"}});
  http_server server(app, settings);
  server.start();

  struct row {
    std::string method;
    std::string target;
    int status;
    std::string content_type;
    std::string body;
  };
  const row rows[] = {
      {"GET", "/img/BarraSuperior.png", 200, "image/png", "\x89PNG bar"},
      {"GET", "/ardeno//../img/BarraSuperior.png", 404, "text/html", ""},
      {"GET", "/img/%2e%2e/viewer.html", 404, "text/html", ""},
      {"HEAD", "/img/BarraSuperior.png", 200, "image/png", ""},
      {"PUT", "/img/BarraSuperior.png", 405, "text/html", ""},
      {"GET", "/ardenocgi/SolvaneViewer.xbap?Ardeno;a;b", 200, "text/html", "<p>viewer</p>"},
      {"GET", "/", 200, "text/html", "<p>index</p>"},
      {"GET", "/ardenocgi/AGnGener.dll/CerrarSesion", 200, "text/html; charset=windows-1252", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.target);
    raw_connection c(server.port());
    ASSERT_TRUE(c.send(simple_request(r.method, r.target, server.port())));
    const auto answer = c.read_response(r.method != "HEAD");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, r.status);
    EXPECT_EQ(answer->header("Content-Type"), r.content_type);
    if (!r.body.empty()) {
      EXPECT_EQ(answer->body, r.body);
    }
    if (r.method == "HEAD") {
      EXPECT_EQ(answer->header("Content-Length"), "8");
      EXPECT_TRUE(answer->body.empty());
    }
  }
}

// An answer is first sent at once and the rest left to the reactor: a file far larger than
// the socket's buffers, to a client that reads only later, still arrives whole, and the
// connection goes on with the next request.
TEST(ServeStaticFiles, AnAnswerLargerThanTheSendBufferArrivesWholeWhenReadLate) {
  testing::site_fixture site;
  site.write_default_inis();
  std::string big(6 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  site.add_plain("www/big.bin", big);
  site.add_plain("www/small.txt", "small");
  web_application app(site.environment());
  http_server_settings settings;
  settings.port = 0;
  settings.threads = 1;
  settings.statics = static_files(std::vector<static_mount>{{"/", site.root() + "/www"}});
  http_server server(app, settings);
  server.start();

  raw_connection c(server.port());
  ASSERT_TRUE(c.send(simple_request("GET", "/big.bin", server.port())));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto answer = c.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body == big) << "a body of " << answer->body.size() << " bytes";
  ASSERT_TRUE(c.send(simple_request("GET", "/small.txt", server.port())));
  const auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "small");

  // The next request sent while the answer before it is still going out: it is read once
  // that answer is written, although its arrival came while nothing was reading.
  ASSERT_TRUE(c.send(simple_request("GET", "/big.bin", server.port())));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(c.send(simple_request("GET", "/small.txt", server.port())));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto again = c.read_response();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.size(), big.size());
  const auto after = c.read_response();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "small");
}

}  // namespace
}  // namespace agn
