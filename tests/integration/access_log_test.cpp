// The access log: the Combined Log Format line, and the lines the server writes.
#include "hosts/http/access_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "hosts/http/http_server.h"
#include "raw_http_client.h"
#include "site_fixture.h"

namespace agn {
namespace {

// Sets TZ for one test, so that the local time in the log line is known.
class time_zone {
 public:
  // The old value is copied before setenv replaces it, because the pointer getenv returned may not
  // survive the change. TZ belongs to the whole process, so no other thread should be formatting
  // local time meanwhile.
  explicit time_zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not reread TZ by itself, so the change is made effective here.
    tzset();
  }
  ~time_zone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset, which differs from TZ set to an empty string; the destructor restores
  // either state.
  std::optional<std::string> old_;
};

TEST(AccessLog, WritesCombinedLogFormatLines) {
  const std::time_t when = 971185536;  // 2000-10-10 13:45:36 UTC
  struct row {
    const char* tz;
    access_entry entry;
    std::string line;
  };
  // POSIX TZ offsets count westward: EST5 turns 13:45:36 into 08:45:36 -0500, while -5:30 gives
  // 19:15:36 +0530. Empty text fields and a size of 0 are expected as a dash.
  const row rows[] = {
      {"UTC",
       {"127.0.0.1", when, "GET /ardenocgi/AGnGener.dll/Otra?x=1 HTTP/1.1", 200, 83,
        "http://srv/menu", "Mozilla/5.0"},
       "127.0.0.1 - - [10/Oct/2000:13:45:36 +0000] \"GET /ardenocgi/AGnGener.dll/Otra?x=1 "
       "HTTP/1.1\" 200 83 \"http://srv/menu\" \"Mozilla/5.0\"\n"},
      {"EST5",
       {"::1", when, "HEAD / HTTP/1.0", 404, 0, "", ""},
       "::1 - - [10/Oct/2000:08:45:36 -0500] \"HEAD / HTTP/1.0\" 404 - \"-\" \"-\"\n"},
      {"<+0530>-5:30",
       {"", when, "", 414, 124, "", "curl"},
       "- - - [10/Oct/2000:19:15:36 +0530] \"-\" 414 124 \"-\" \"curl\"\n"},
      // Client text cannot end the quoted field or start a new line.
      {"UTC",
       {"10.0.0.1", when, "GET /a\"b\\c HTTP/1.1", 400, 5, "r\r\nX", "ua\x01\xE9"},
       "10.0.0.1 - - [10/Oct/2000:13:45:36 +0000] \"GET /a\\\"b\\\\c HTTP/1.1\" 400 5 "
       "\"r\\x0D\\x0AX\" \"ua\\x01\\xE9\"\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    // Lives for one row, so each row's zone is undone before the next is set.
    time_zone zone(r.tz);
    EXPECT_EQ(combined_log_line(r.entry), r.line);
  }
}

TEST(AccessLog, TheServerLogsOneLinePerAnswer) {
  testing::site_fixture site;
  web_application app(site.environment());
  std::ostringstream lines;
  access_log log(lines);
  http_server_settings settings;
  // Port 0 lets the system pick a free one, so the real number is read from the server after
  // start().
  settings.port = 0;
  settings.threads = 2;
  settings.log = &log;
  http_server server(app, settings);
  server.start();
  const auto port = server.port();
  std::size_t get_size = 0;
  {
    testing::raw_connection c(port);
    ASSERT_TRUE(c.send(testing::simple_request("GET", "/ardenocgi/AGnGener.dll/Otra?x=1", port,
                                               "User-Agent: tester/1\r\nReferer: http://m/\r\n")));
    const auto get = c.read_response();
    ASSERT_TRUE(get);
    get_size = get->body.size();
    ASSERT_TRUE(c.send(testing::simple_request("HEAD", "/nowhere", port)));
    ASSERT_TRUE(c.read_response(false));
    // A target of 9001 characters is refused with 414, and its log line shows a dash for the
    // request line.
    ASSERT_TRUE(c.send(testing::simple_request("GET", "/" + std::string(9000, 'a'), port)));
    ASSERT_TRUE(c.read_response());
  }
  server.stop();  // after the client has gone, so that no connection lingers

  std::istringstream in(lines.str());
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);)
    got.push_back(line.substr(0, 9) + "|" + line.substr(line.find(']') + 2));
  const std::vector<std::string> expected = {
      "127.0.0.1|\"GET /ardenocgi/AGnGener.dll/Otra?x=1 HTTP/1.1\" 200 " +
          std::to_string(get_size) + " \"http://m/\" \"tester/1\"",
      "127.0.0.1|\"HEAD /nowhere HTTP/1.1\" 404 - \"-\" \"-\"",
      "127.0.0.1|\"-\" 414 124 \"-\" \"-\"",
  };
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace agn
