// The program as an administrator runs it: serve with a status listener, an access log and an
// error log; SIGHUP after logrotate's rename makes both logs start new files, and /metrics
// counts what was sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "child_program.h"
#include "raw_http_client.h"
#include "site_fixture.h"

namespace agn {
namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Waits (at most 20 s) until the file at PATH holds COUNT lines; false when it never does.
bool wait_for_lines(const std::string& path, std::size_t count) {
  for (int i = 0; i < 2000; ++i) {
    if (line_count(read_file(path)) >= count) return true;
    usleep(10'000);
  }
  return false;
}

using testing::child_program;

int get_status(std::uint16_t port, const std::string& target, std::string* body = nullptr) {
  testing::raw_connection c(port);
  if (!c.send(testing::simple_request("GET", target, port))) return -1;
  const auto answer = c.read_response();
  if (body && answer) *body = answer->body;
  return answer ? answer->status : -1;
}

TEST(ServeOperations, SighupStartsNewLogFilesAndMetricsCountTheRequests) {
  testing::site_fixture site;
  site.write_default_inis();
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Prog.ocx", {18, 0, 1, 1});
  const std::string access = site.root() + "/access.log";
  const std::string errors = site.root() + "/error.log";
  child_program program({"agngener", "serve", "--listen", "127.0.0.1:0", "--status-listen",
                         "127.0.0.1:0", "--access-log", access, "--error-log", errors, "--drive",
                         "C=" + site.drive_c()});
  const std::uint16_t status_port =
      program.port_on_line("status on http://127\\.0\\.0\\.1:([0-9]+) ");
  const std::uint16_t port = program.port_on_line("serving http://127\\.0\\.0\\.1:([0-9]+) ");
  ASSERT_NE(status_port, 0);
  ASSERT_NE(port, 0);

  const std::string failing = "/ardenocgi/AGnGener.dll/Opcion1?a&b&c";
  const std::string good = "/ardenocgi/AGnGener.dll/Opcion1?N&C&/ardeno/bin/Prog.ocx&P&E";
  EXPECT_EQ(get_status(port, failing), 200);
  EXPECT_EQ(get_status(port, good), 200);
  // A failure's error line is written once its answer is sent, which may trail the client's
  // read: renaming and reopening before it is there would put it in the new file.
  ASSERT_TRUE(wait_for_lines(errors, 1)) << read_file(errors);

  fs::rename(access, access + ".1");
  fs::rename(errors, errors + ".1");
  kill(program.pid(), SIGHUP);
  EXPECT_NE(program.err_line().find("reloaded on signal"), std::string::npos);
  EXPECT_EQ(get_status(port, failing), 200);

  // The answer is counted and logged once written, which may trail the client's read.
  std::string metrics;
  const std::string series = "agngener_requests_total{route=\"Opcion1\",status=\"200\"} 3";
  for (int i = 0; i < 2000 && metrics.find(series) == std::string::npos; ++i) {
    if (i > 0) usleep(10'000);
    EXPECT_EQ(get_status(status_port, "/metrics", &metrics), 200);
  }
  EXPECT_NE(metrics.find(series), std::string::npos) << metrics;
  std::string health;
  EXPECT_EQ(get_status(status_port, "/healthz", &health), 200);
  EXPECT_TRUE(health.starts_with("ok\nsite: ini ")) << health;
  EXPECT_EQ(program.stop(), 0);

  EXPECT_EQ(line_count(read_file(access + ".1")), 2u);
  EXPECT_EQ(line_count(read_file(access)), 1u);
  const std::string old_errors = read_file(errors + ".1");
  const std::string new_errors = read_file(errors);
  EXPECT_EQ(line_count(old_errors), 1u) << old_errors;
  EXPECT_EQ(line_count(new_errors), 1u) << new_errors;
  EXPECT_NE(new_errors.find("] Opcion1: N\u00famero de par\u00e1metros no v\u00e1lidos"),
            std::string::npos)
      << new_errors;
}

// The server follows the site's change notices: once the files have settled and their values
// are remembered, every kind of change still shows in the very next answer, on each thread.
TEST(ServeOperations, EveryChangeToTheSiteShowsInTheNextAnswer) {
  testing::site_fixture site;
  site.write_default_inis();
  const std::string component = "c/Sitios/Erp/ardeno/bin/Prog.ocx";
  site.add_versioned(component, {18, 0, 1, 1});
  child_program program({"agngener", "serve", "--listen", "127.0.0.1:0", "--threads", "2",
                         "--drive", "C=" + site.drive_c()});
  const std::uint16_t port = program.port_on_line("serving http://127\\.0\\.0\\.1:([0-9]+) ");
  ASSERT_NE(port, 0);
  const std::string launch = "/ardenocgi/AGnGener.dll/Opcion1?N&C&/ardeno/bin/prog.ocx&P&E";
  // Several connections, so that both threads answer.
  const auto every_answer_holds = [&](const std::string& text) {
    for (int i = 0; i < 8; ++i) {
      std::string body;
      if (get_status(port, launch, &body) != 200 || body.find(text) == std::string::npos)
        return false;
    }
    return true;
  };
  // Past the settle interval (2 s), the values are remembered and each thread watches.
  sleep(3);
  ASSERT_TRUE(every_answer_holds("#version=18.0.1.1"));

  site.add_versioned(component, {18, 0, 1, 2});  // in place, the same size
  EXPECT_TRUE(every_answer_holds("#version=18.0.1.2"));
  site.add_versioned(component + ".new", {18, 0, 1, 3});
  fs::rename(site.root() + "/" + component + ".new", site.root() + "/" + component);
  EXPECT_TRUE(every_answer_holds("#version=18.0.1.3"));
  fs::rename(site.erp_root(), site.root() + "/c/Sitios/Old");
  site.add_versioned(component, {18, 0, 1, 4});  // a new site folder in the old one's place
  EXPECT_TRUE(every_answer_holds("#version=18.0.1.4"));
  site.remove(component);
  EXPECT_TRUE(every_answer_holds("no existe"));
  EXPECT_EQ(program.stop(), 0);
}

// Socket activation: the listening socket arrives as descriptor 3 with LISTEN_PID and
// LISTEN_FDS, and serve accepts on it rather than binding its own.
TEST(ServeOperations, AcceptsOnTheSocketSystemdHandsOver) {
  const int listening = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listening, 16), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  // --listen names a port that is not the socket's: the handed-over socket wins.
  child_program program({"agngener", "serve", "--listen", "127.0.0.1:1"},
                        child_program::error_stream::inherited, [listening] {
                          dup2(listening, 3);
                          setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
                          setenv("LISTEN_FDS", "1", 1);
                        });
  close(listening);
  EXPECT_EQ(program.port_on_line("serving http://127\\.0\\.0\\.1:([0-9]+) "), port);
  EXPECT_EQ(get_status(port, "/ardenocgi/AGnGener.dll/CerrarSesion"), 200);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace agn
