// The FastCGI responder over real loopback sockets, spoken to record by record: the answer in
// CGI form, requests served at once, a stop that answers what was accepted, the connection
// closed after each answer or kept, a Unix socket, and the program serving the socket it inherits.
#include "hosts/fcgi/fcgi_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "cli/cli.h"
#include "fcgi_client.h"
#include "hosts/common/cgi_mapping.h"
#include "ops/metrics.h"
#include "site_fixture.h"

namespace agn {
namespace {

using namespace std::chrono_literals;

using testing::begin;
using testing::fcgi_client;
using testing::launch;
using testing::rest_of_request;
using param_list = testing::fcgi_params;
namespace fcgi_wire = testing::fcgi_wire;

class FcgiServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new testing::site_fixture;
    site_->write_default_inis();
    site_->add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.ocx", {18, 0, 1, 1});
    site_->add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.xqal", {18, 0, 1, 2});
    app_ = new web_application(site_->environment());
  }
  static void TearDownTestSuite() {
    delete app_;
    delete site_;
  }
  static fcgi_settings tcp(unsigned threads) {
    fcgi_settings s;
    s.listen = "127.0.0.1:0";
    s.threads = threads;
    return s;
  }
  // What the module answers for the same request, in CGI form.
  static std::string expected(const param_list& p) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : p) entries.push_back(name + "=" + value);
    std::vector<const char*> pointers;
    for (const auto& e : entries) pointers.push_back(e.c_str());
    pointers.push_back(nullptr);
    const request_data data = cgi_request(pointers.data());
    return cgi_answer_bytes(app_->handle(data), !cgi_answer_without_body(data.method));
  }

  static inline testing::site_fixture* site_ = nullptr;
  static inline web_application* app_ = nullptr;
};

TEST_F(FcgiServer, AnswersEveryRequestInCgiFormOnConnectionsClosedOrKept) {
  fcgi_server server(*app_, tcp(2));
  server.start();
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.address(), "127.0.0.1:" + std::to_string(server.port()));
  const param_list requests[] = {
      launch("/Opcion3", "P&C&/ardeno/bin/Xbap.ocx&N&M&crit&S=v"),
      launch("/Opcion", "P&C&/ardeno/bin/Xbap.ocx&N&X=10"),
      launch("/Opcion", "P&C&/ardeno/bin/Xbap.ocx&N&X=10", "HEAD"),
      launch("/CerrarSesion"),
      launch("/Otra", "%ZZ"),
  };
  fcgi_client kept(server.port());
  for (const param_list& p : requests) {
    SCOPED_TRACE(p.at("PATH_INFO") + " " + p.at("REQUEST_METHOD"));
    fcgi_client c(server.port());
    ASSERT_TRUE(c.send(begin() + rest_of_request(p)));
    const auto got = c.answer();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected(p));
    EXPECT_TRUE(got->starts_with("Status: ")) << *got;
    EXPECT_TRUE(c.closed_within(2000ms));

    // Asked to keep it, the responder answers the next request on the same connection.
    ASSERT_TRUE(kept.send(begin(true) + rest_of_request(p)));
    EXPECT_EQ(kept.answer(), expected(p));
  }
  EXPECT_FALSE(kept.closed_within(200ms));
  const auto redirect = expected(requests[1]);
  EXPECT_TRUE(redirect.starts_with("Status: 302 Found\r\n")) << redirect;
  EXPECT_NE(redirect.find("\r\nLocation: /ardenocgi/AGnGener.dll/opcion1?P&C&"), std::string::npos);
  EXPECT_TRUE(expected(requests[2]).ends_with("\r\n\r\n"));
}

// A kept connection waiting for its next request holds no thread: with one thread, other
// connections are answered at once, the kept one still serves its next request, and the stop
// closes it at once.
TEST_F(FcgiServer, AnIdleKeptConnectionHoldsNoThread) {
  fcgi_server server(*app_, tcp(1));
  server.start();
  auto kept = std::make_unique<fcgi_client>(server.port());
  ASSERT_TRUE(kept->send(begin(true) + rest_of_request(launch("/CerrarSesion"))));
  ASSERT_TRUE(kept->answer());
  for (int i = 0; i < 3; ++i) {
    fcgi_client next(server.port());
    ASSERT_TRUE(next.send(begin() + rest_of_request(launch("/CerrarSesion"))));
    ASSERT_TRUE(next.answer(1000ms));
  }
  ASSERT_TRUE(kept->send(begin(true) + rest_of_request(launch("/CerrarSesion"))));
  ASSERT_TRUE(kept->answer(1000ms));
  const auto start = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { server.stop(); });
  EXPECT_TRUE(kept->closed_within(1000ms));
  kept.reset();
  EXPECT_EQ(stopped.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(FcgiServer, ARequestStillArrivingHoldsOnlyItsOwnThread) {
  fcgi_server server(*app_, tcp(2));
  server.start();
  fcgi_client slow(server.port());
  ASSERT_TRUE(slow.send(begin()));
  for (int i = 0; i < 3; ++i) {
    fcgi_client quick(server.port());
    ASSERT_TRUE(quick.send(begin() + rest_of_request(launch("/CerrarSesion"))));
    const auto got = quick.answer(3000ms);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("Status: 200 OK\r\n"));
  }
  ASSERT_TRUE(slow.send(rest_of_request(launch("/CerrarSesion"))));
  EXPECT_TRUE(slow.answer());
}

// A request whose parameters are still arriving when the stop comes is answered; idle
// threads do not hold the stop.
TEST_F(FcgiServer, StopAnswersTheRequestsAlreadyAccepted) {
  fcgi_server server(*app_, tcp(4));
  server.start();
  auto stopped = std::async(std::launch::deferred, [] {});
  {
    fcgi_client c(server.port());
    ASSERT_TRUE(c.send(begin()));
    std::this_thread::sleep_for(100ms);  // accepted and being read
    stopped = std::async(std::launch::async, [&] { server.stop(); });
    EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
    ASSERT_TRUE(c.send(rest_of_request(launch("/CerrarSesion"))));
    const auto got = c.answer();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("Status: 200 OK\r\n"));
  }
  EXPECT_EQ(stopped.wait_for(3s), std::future_status::ready);
  // No longer listening.
  EXPECT_THROW(fcgi_client{server.port()}, std::runtime_error);
}

// A front server that goes away in the middle of a record, or sends parameters beyond what is
// read, costs only its own connection: the others are served and the stop does not wait.
TEST_F(FcgiServer, AConnectionCutShortOrTooLargeEndsAlone) {
  fcgi_server server(*app_, tcp(1));
  server.start();
  const std::string whole = begin() + rest_of_request(launch("/CerrarSesion"));
  for (const std::size_t cut : {std::size_t{3}, std::size_t{12}, whole.size() - 9}) {
    SCOPED_TRACE(cut);
    {
      fcgi_client gone(server.port());
      ASSERT_TRUE(gone.send(whole.substr(0, cut)));
    }
    fcgi_client next(server.port());
    ASSERT_TRUE(next.send(whole));
    ASSERT_TRUE(next.answer(1000ms));
  }
  // A cookie of 200,000 bytes, in PARAMS records of at most 65,535 bytes each.
  std::string pairs;
  for (const auto& [name, value] : launch("/CerrarSesion")) pairs += fcgi_wire::pair(name, value);
  pairs += fcgi_wire::pair("HTTP_COOKIE", std::string(200'000, 'c'));
  std::string huge = begin(true);
  for (std::size_t at = 0; at < pairs.size(); at += 60'000) {
    huge += fcgi_wire::record(testing::params, std::string_view(pairs).substr(at, 60'000));
  }
  huge += fcgi_wire::record(testing::params, "") + fcgi_wire::record(testing::stdin_, "");
  fcgi_client refused(server.port());
  ASSERT_TRUE(refused.send(huge));
  const auto got = refused.answer();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("Status: 431 ")) << *got;
  EXPECT_TRUE(refused.closed_within(1000ms));

  fcgi_client half(server.port());
  ASSERT_TRUE(half.send(whole.substr(0, 3)));  // within a header: no request begun
  const auto start = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(FcgiServer, ServesAUnixSocketAndRemovesItAtTheEnd) {
  const std::string path = site_->root() + "/fcgi.sock";
  {
    fcgi_settings s;
    s.listen = "unix:" + path;
    s.threads = 1;
    fcgi_server server(*app_, s);
    server.start();
    EXPECT_EQ(server.address(), "unix:" + path);
    EXPECT_EQ(server.port(), 0);
    fcgi_client c(path);
    ASSERT_TRUE(c.send(begin() + rest_of_request(launch("/CerrarSesion"))));
    const auto got = c.answer();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected(launch("/CerrarSesion")));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FcgiServer, WhatCannotBeListenedOnIsSaid) {
  struct row {
    std::string listen;
    std::string message_part;
    bool bad_address;  // a text that names no address, rather than one that cannot be had
  };
  const row rows[] = {
      {"nowhere", "invalid listen address", true},
      {"unix:", "invalid Unix socket path", true},
      {"unix:/" + std::string(200, 'x'), "invalid Unix socket path", true},
      {"unix:/nonexistent/folder/s.sock", "cannot listen on unix:/nonexistent", false},
      {"192.0.2.1:9000", "cannot listen on 192.0.2.1:9000", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.listen);
    fcgi_settings s;
    s.listen = r.listen;
    try {
      fcgi_server server(*app_, s);
      ADD_FAILURE() << "listened";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(r.bad_address) << e.what();
      EXPECT_NE(std::string(e.what()).find(r.message_part), std::string::npos) << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(r.bad_address) << e.what();
      EXPECT_NE(std::string(e.what()).find(r.message_part), std::string::npos) << e.what();
    }
  }
}

// The program as spawn-fcgi starts it: the listening socket on standard input, no --listen.
TEST_F(FcgiServer, TheProgramServesTheSocketItInheritsUntilSigterm) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const std::uint16_t port = ntohs(address.sin_port);
  const std::string drive = "C=" + site_->drive_c();

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(listener, STDIN_FILENO);
    execl(AGN_BINARY_DIR "/agngener", "agngener", "fcgi", "--drive", drive.c_str(), "--threads",
          "2", nullptr);
    _exit(127);
  }
  ::close(listener);
  {
    fcgi_client c(port);
    const param_list p = launch("/Opcion3", "P&C&/ardeno/bin/Xbap.ocx&N&M&crit&S=v");
    ASSERT_TRUE(c.send(begin() + rest_of_request(p)));
    const auto got = c.answer();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected(p));
  }
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FcgiProgram, WithoutListenStandardInputMustBeAListeningSocket) {
  const char* argv[] = {"agngener", "fcgi"};
  std::ostringstream out;
  std::ostringstream err;
  // The test's standard input is no listening socket.
  EXPECT_EQ(run_cli(2, argv, out, err), 1);
  EXPECT_NE(err.str().find("standard input is not a listening socket"), std::string::npos)
      << err.str();
}

// The answer hook sees every module answer: the metrics count it by route, the error log takes
// the failure pages.
TEST_F(FcgiServer, EveryAnswerReachesTheMetricsAndFailuresTheErrorLog) {
  request_metrics metrics;
  std::ostringstream lines;
  error_log errors(lines, false);
  fcgi_settings settings = tcp(2);
  settings.on_answer = [&](const http_answer& answer, std::chrono::nanoseconds duration) {
    record_answer(metrics, &errors, &answer, answer.status, duration);
  };
  fcgi_server server(*app_, settings);
  server.start();
  const param_list requests[] = {
      launch("/Opcion3", "P&C&/ardeno/bin/Xbap.ocx&N&M"),
      launch("/Opcion3", "P&C&/ardeno/bin/Xbap.ocx&N&M"),
      launch("/Opcion1", "a&b"),
      launch("/CerrarSesion"),
  };
  for (const param_list& p : requests) {
    fcgi_client c(server.port());
    ASSERT_TRUE(c.send(begin() + rest_of_request(p)));
    ASSERT_TRUE(c.answer());
  }
  server.stop();  // every hook has run once the threads are joined
  EXPECT_EQ(metrics.requests("Opcion3", 200), 2u);
  EXPECT_EQ(metrics.requests("Opcion1", 200), 1u);
  EXPECT_EQ(metrics.requests("CerrarSesion", 200), 1u);
  EXPECT_EQ(lines.str(),
            "Opcion1: N\u00famero de par\u00e1metros no v\u00e1lidos. Actualice AGnMenus -- a,b\n");
}

}  // namespace
}  // namespace agn
