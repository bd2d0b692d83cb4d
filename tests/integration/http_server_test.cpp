// The embedded HTTP server driven over real loopback sockets, and render against it.
#include "hosts/http/http_server.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "page_cases.h"
#include "raw_http_client.h"
#include "site_fixture.h"

namespace agn {
namespace {

using namespace std::chrono_literals;
using testing::raw_connection;
using testing::raw_response;
using testing::simple_request;

// Kept shorter than idle_timeout, so a test can tell which deadline is at work: a connection still
// open 500 ms after its answer has outlived the header deadline but not the idle one.
constexpr auto header_timeout = 400ms;
constexpr auto idle_timeout = 700ms;
// The byte E9 is not valid UTF-8 here, so the page must travel byte for byte. The escape ends at
// '<'; a hex digit right after it would be taken into the escape.
const std::string demo_page = "<html><body>demo \xE9</body></html>\n";
const std::string error_route_lines = "<HTML>\r\n<H2>  </H2><p>\r\nError Web Server: \r\n";

// One site, one application and one running server serve every test of this suite, over
// connections each test opens for itself. A test must therefore not stop the server or depend on
// settings of its own; those use own_server or build a server directly.
class HttpServer : public ::testing::Test {
 protected:
  // The order matters: the files are laid out before the application is built from the site's
  // environment, and the server is given a reference to the application, which has to outlive it.
  static void SetUpTestSuite() {
    site_ = new testing::site_fixture;
    site_->write_default_inis();
    testing::lay_out_page_site(*site_);
    app_ = new web_application(site_->environment());
    http_server_settings settings;
    // Port 0 lets the system choose a free port, so test runs do not collide; port() then gives
    // the one chosen.
    settings.port = 0;
    settings.threads = 4;
    settings.header_timeout = header_timeout;
    settings.idle_timeout = idle_timeout;
    settings.demo_index = demo_page;
    server_ = new http_server(*app_, settings);
    server_->start();
  }
  // Runs opposite to the set-up, so the server is gone before the application it refers to, and
  // the application before its site.
  static void TearDownTestSuite() {
    delete server_;
    delete app_;
    delete site_;
  }

  static std::uint16_t port() { return server_->port(); }
  // The text in extra goes in as whole header lines, each with its own CRLF.
  static std::string request(std::string_view method, std::string_view target,
                             std::string_view extra = "") {
    return simple_request(method, target, port(), extra);
  }
  // One request on a connection of its own.
  static raw_response fetch(std::string_view method, std::string_view target) {
    raw_connection c(port());
    EXPECT_TRUE(c.send(request(method, target)));
    // An answer to HEAD may declare a Content-Length with no body behind it, so the reader has to
    // be told not to wait for one.
    auto r = c.read_response(method != "HEAD");
    // Throws because the ASSERT macros of GoogleTest return without a value and cannot be used in
    // a function that returns a response.
    if (!r) throw std::runtime_error("no answer for " + std::string(target));
    return *r;
  }

  static inline testing::site_fixture* site_ = nullptr;
  static inline web_application* app_ = nullptr;
  static inline http_server* server_ = nullptr;
};

// Every answer carries a Content-Length that matches its body, a Date and the server name;
// a kept connection still serves the next request.
TEST_F(HttpServer, AnswersEachRequestAsTheModuleOrTheHostDecides) {
  struct row {
    std::string raw;
    int status;
    std::string content_type;
    std::string body_part;  // must appear in the body
    bool closes;
  };
  const std::string module_html = "text/html; charset=windows-1252";
  const std::string host = "Host: 127.0.0.1\r\n";
  // Module paths match in any letter case and after percent-decoding: %43errar%53esion becomes
  // CerrarSesion. The method and the host of an absolute URL make no difference to the module
  // rows. The prefix must end where a path segment ends, so AGnGener.dllX is a 404. The last five
  // rows are malformed (a bad escape, an encoded NUL, no Host, two Hosts, an unknown protocol) and
  // are the ones that end the connection.
  const row rows[] = {
      {request("GET", "/ardenocgi/AGnGener.dll/Otra?x=1"), 200, module_html, error_route_lines,
       false},
      {request("GET", "/ardenocgi/AGnGener.dll"), 200, module_html, error_route_lines, false},
      {request("GET", "/ARDENOCGI/agngener.DLL/cerrarsesion"), 200, module_html,
       "Su sesi\xF3n ha finalizado correctamente.", false},
      {request("GET", "/ardenocgi/AGnGener.dll/%43errar%53esion?a%20b"), 200, module_html,
       "CerrarSesionMenu", false},
      {request("DELETE", "/ardenocgi/AGnGener.dll/CerrarSesion"), 200, module_html,
       "CerrarSesionMenu", false},
      {request("GET", "http://other.test:81/ardenocgi/AGnGener.dll/CerrarSesion"), 200, module_html,
       "CerrarSesionMenu", false},
      {request("GET", "/ardenocgi/AGnGener.dllX/CerrarSesion"), 404, "text/html", "Not Found",
       false},
      {request("GET", "/ardenocgi"), 404, "text/html", "Not Found", false},
      {request("GET", "/"), 200, "text/html", demo_page, false},
      {request("GET", "/?from=menu"), 200, "text/html", demo_page, false},
      {request("GET", "/index.html"), 404, "text/html", "Not Found", false},
      {request("GET", "/ardenocgi/AGnGener.dll/%zz"), 400, "text/html", "Bad Request", true},
      {request("GET", "/ardenocgi/AGnGener.dll/a%00b"), 400, "text/html", "Bad Request", true},
      {"GET /ardenocgi/AGnGener.dll/Otra HTTP/1.1\r\n\r\n", 400, "text/html", "Bad Request", true},
      {"GET /x HTTP/1.1\r\n" + host + host + "\r\n", 400, "text/html", "Bad Request", true},
      {"GET /x HTTQ/1.1\r\n" + host + "\r\n", 400, "text/html", "Bad Request", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.raw);
    // A new connection for each row, since the malformed rows leave theirs closed.
    raw_connection c(port());
    ASSERT_TRUE(c.send(r.raw));
    const auto answer = c.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, r.status);
    EXPECT_EQ(answer->header("Content-Type"), r.content_type);
    EXPECT_EQ(answer->header("Content-Length"), std::to_string(answer->body.size()));
    EXPECT_EQ(answer->header("Server"), "agngener");
    EXPECT_TRUE(answer->header("Date"));
    EXPECT_NE(answer->body.find(r.body_part), std::string::npos) << answer->body;
    if (r.closes) {
      EXPECT_EQ(answer->header("Connection"), "close");
      EXPECT_TRUE(c.closed_within(2s));
    } else {
      // HTTP/1.1 keeps connections open by default, so a kept one is announced by the absence of
      // the header. The second request then shows that the first was consumed exactly, 404 answers
      // included.
      EXPECT_FALSE(answer->header("Connection"));
      ASSERT_TRUE(c.send(request("GET", "/ardenocgi/AGnGener.dll/Otra")));
      const auto second = c.read_response();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->status, 200);
    }
  }
}

TEST_F(HttpServer, HeadAnswersTheHeadersOfGetWithoutTheBody) {
  for (const char* target : {"/ardenocgi/AGnGener.dll/Otra?x=1",
                             "/ardenocgi/AGnGener.dll/CerrarSesion", "/nowhere", "/"}) {
    SCOPED_TRACE(target);
    const raw_response get = fetch("GET", target);
    raw_connection c(port());
    ASSERT_TRUE(c.send(request("HEAD", target)));
    const auto head = c.read_response(false);
    ASSERT_TRUE(head);
    // The date is left out because the two answers may be made in different seconds.
    // Content-Length stays in the comparison, so HEAD must declare the size of the body that GET
    // sends.
    EXPECT_EQ(head->head_without_date(), get.head_without_date());
    // With an empty body the comparison would hold trivially and show nothing about HEAD.
    EXPECT_NE(get.body.size(), 0u);
    // A body sent after the HEAD answer would show up ahead of the next answer.
    ASSERT_TRUE(c.send(request("GET", "/nowhere")));
    const auto next = c.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 404);
  }
}

TEST_F(HttpServer, ConnectionFollowsTheRulesOfEachHttpVersion) {
  struct row {
    std::string version;
    std::string connection_header;  // sent
    // nullopt means that the answer must carry no Connection header, which differs from one with
    // an empty value.
    std::optional<std::string> answered;
    bool closes;
  };
  const row rows[] = {
      {"HTTP/1.1", "", std::nullopt, false},
      {"HTTP/1.1", "Connection: close\r\n", "close", true},
      {"HTTP/1.0", "", "close", true},
      {"HTTP/1.0", "Connection: keep-alive\r\n", "keep-alive", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.version + " " + r.connection_header);
    raw_connection c(port());
    ASSERT_TRUE(c.send("GET /ardenocgi/AGnGener.dll/Otra " + r.version + "\r\nHost: h\r\n" +
                       r.connection_header + "\r\n"));
    const auto answer = c.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("Connection"), r.answered);
    // Checked in both directions. The 300 ms wait stays below both server timeouts, so a kept
    // connection closed by a deadline is not mistaken for one closed after its answer.
    EXPECT_EQ(c.closed_within(300ms), r.closes);
  }
}

TEST_F(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  raw_connection c(port());
  // All four requests leave in one send, so the server has to find where each ends in bytes it
  // already holds.
  ASSERT_TRUE(c.send(request("GET", "/ardenocgi/AGnGener.dll/Otra") +
                     request("GET", "/ardenocgi/AGnGener.dll/CerrarSesion") +
                     request("HEAD", "/nowhere") + request("GET", "/")));
  const auto first = c.read_response();
  const auto second = c.read_response();
  // This is the answer to HEAD: read with a body, it would run into the answer that follows.
  const auto third = c.read_response(false);
  const auto fourth = c.read_response();
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_NE(first->body.find(error_route_lines), std::string::npos);
  EXPECT_NE(second->body.find("CerrarSesionMenu"), std::string::npos);
  EXPECT_EQ(third->status, 404);
  EXPECT_EQ(fourth->body, demo_page);
}

TEST_F(HttpServer, OversizeRequestsAreRefusedAndTheConnectionClosed) {
  const std::string path = "/ardenocgi/AGnGener.dll/";
  // Builds count header lines with values of the given size. With 1,000 bytes each, a line takes
  // 1,011 bytes while its index has one digit and 1,012 with two, so 17 lines make 10,110 + 7,084
  // = 17,194 bytes.
  auto fields = [](std::size_t count, std::size_t each) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      out += "X-Pad-" + std::to_string(i) + ": " + std::string(each, 'p') + "\r\n";
    }
    return out;
  };
  struct row {
    std::string name;
    std::string raw;
    int status;
  };
  // The status tells which part was too large: 414 the target, 431 the header fields, 413 the
  // body. The declared body is refused on its Content-Length alone, as none of it is sent. The
  // chunked one declares no total, so its size shows in the chunk line: hexadecimal 110000, or
  // 1,114,112 bytes, the same count as the string that follows.
  const row rows[] = {
      {"long target", request("GET", path + std::string(9000, 'a')), 414},
      {"request line past every limit", request("GET", path + std::string(40000, 'a')), 414},
      {"one huge field", request("GET", path, fields(1, 20000)), 431},
      {"many fields", request("GET", path, fields(60, 1000)), 431},
      {"fields just past their limit", request("GET", path, fields(17, 1000)), 431},
      {"declared body too large", request("POST", path, "Content-Length: 2000000\r\n"), 413},
      {"chunked body too large",
       request("POST", path, "Transfer-Encoding: chunked\r\n") + "110000\r\n" +
           std::string(0x110000, 'b') + "\r\n0\r\n\r\n",
       413},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    raw_connection c(port());
    c.send(r.raw);  // the server may stop reading (and reset) before all of it is sent
    const auto answer = c.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, r.status);
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_TRUE(c.closed_within(3s));
  }
  // Just within the limits: answered by the module.
  raw_connection c(port());
  // The target is 24 + 7,000 = 7,024 bytes and the padding 10 × 1,011 + 5 × 1,012 = 15,170 bytes.
  // With the refused rows of 9,024 and 17,194 bytes, this brackets each limit from both sides.
  ASSERT_TRUE(c.send(request("GET", path + std::string(7000, 'a'), fields(15, 1000))));
  const auto answer = c.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(HttpServer, ABodyWithinTheLimitIsReadAndIgnored) {
  const std::string path = "/ardenocgi/AGnGener.dll/Otra";
  raw_connection c(port());
  const std::string body(100000, 'z');
  // Both POSTs are sent before any answer is read. If the server skipped one byte too many or too
  // few of the first body, it would misread the start of the second request.
  ASSERT_TRUE(c.send(request("POST", path, "Content-Length: 100000\r\n") + body));
  ASSERT_TRUE(
      c.send(request("POST", path, "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    const auto answer = c.read_response();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->body.find(error_route_lines), std::string::npos);
  }
  // A client that waits for leave to send its body gets it.
  ASSERT_TRUE(c.send(request("PUT", path, "Content-Length: 4\r\nExpect: 100-continue\r\n")));
  const auto go_on = c.read_response();
  ASSERT_TRUE(go_on);
  // The 100 is an interim answer; the final one follows once the four bytes of the body have been
  // sent.
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(c.send("data"));
  const auto answer = c.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(HttpServer, SlowClientsAreCutOffWithoutHoldingOthers) {
  // Taken before the connections open, so the time measured at the end covers the whole life of
  // both.
  const auto start = std::chrono::steady_clock::now();
  raw_connection half(port());
  // The blank line that ends a header is missing, so this request never becomes complete.
  ASSERT_TRUE(half.send("GET /ardenocgi/AGnGener.dll/Otra HTTP/1.1\r\nHost: h\r\n"));
  raw_connection silent(port());

  // A client that sends its header a byte at a time never gets past the header deadline.
  auto dribble = std::async(std::launch::async, [] {
    raw_connection c(port());
    const std::string raw =
        request("GET", "/ardenocgi/AGnGener.dll/Otra", "X-Slow: " + std::string(200, 's') + "\r\n");
    for (char byte : raw) {
      // closed_within sets the pace and also notices the cut. The header has over 210 bytes, which
      // at 50 ms each need more than 10 s, while the deadline falls after 400 ms, some eight bytes
      // in. The expected result is therefore false.
      if (!c.send(std::string_view(&byte, 1)) || c.closed_within(50ms)) return false;
    }
    return c.read_response().has_value();
  });

  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch("GET", "/ardenocgi/AGnGener.dll/Otra").status, 200);
    // The bound is half the header timeout: a request that had to wait for a slow client to be cut
    // off would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  }
  EXPECT_TRUE(half.closed_within(3s));
  EXPECT_TRUE(silent.closed_within(3s));
  // The 50 ms allowance absorbs timer rounding; a cut clearly before the deadline still fails.
  EXPECT_GE(std::chrono::steady_clock::now() - start, header_timeout - 50ms);
  EXPECT_FALSE(dribble.get());
}

TEST_F(HttpServer, AnIdleKeptConnectionIsClosedAfterTheIdleTimeout) {
  raw_connection c(port());
  ASSERT_TRUE(c.send(request("GET", "/ardenocgi/AGnGener.dll/Otra")));
  ASSERT_TRUE(c.read_response());
  const auto answered = std::chrono::steady_clock::now();
  // Still open past the header timeout: between requests the idle timeout applies.
  EXPECT_FALSE(c.closed_within(header_timeout + 100ms));
  EXPECT_TRUE(c.closed_within(3s));
  const auto waited = std::chrono::steady_clock::now() - answered;
  EXPECT_GE(waited, idle_timeout - 50ms);
  // The upper bound is loose, 2.2 s, to leave room for a busy machine.
  EXPECT_LT(waited, idle_timeout + 1500ms);
}

// The deadlines the other tests leave out, each met by the thread's sweep: a body that stops
// coming is cut off a header timeout after its header, without an answer; a closing
// connection whose client keeps sending is closed once its linger time is over.
TEST_F(HttpServer, AStalledBodyAndAnEndlessLingerAreCutOff) {
  using clock = std::chrono::steady_clock;
  raw_connection stalled(port());
  // Declares ten bytes and sends five, so the header is complete and the server is left waiting
  // for the body.
  ASSERT_TRUE(stalled.send(
      request("POST", "/ardenocgi/AGnGener.dll/Otra", "Content-Length: 10\r\n") + "12345"));
  const auto sent = clock::now();
  EXPECT_TRUE(stalled.closed_within(3s));
  const auto waited = clock::now() - sent;
  EXPECT_GE(waited, header_timeout - 50ms);
  EXPECT_LT(waited, header_timeout + 1500ms);
  // Nothing came before the close: the unfinished request got no answer, not even an error.
  EXPECT_TRUE(stalled.pending().empty());

  raw_connection closing(port());
  ASSERT_TRUE(
      closing.send(request("GET", "/ardenocgi/AGnGener.dll/Otra", "Connection: close\r\n")));
  ASSERT_TRUE(closing.read_response());
  const auto answered = clock::now();
  bool gone = false;
  while (!gone && clock::now() - answered < 8s) {
    std::this_thread::sleep_for(100ms);
    // A send succeeds locally even after the server has closed; a later one fails once the reset
    // has come back. The close is thus noticed a step or so late, which the upper bound allows
    // for.
    gone = !closing.send("more");
  }
  EXPECT_TRUE(gone);
  const auto lingered = clock::now() - answered;
  EXPECT_GE(lingered, 1500ms);  // the linger time is 2 s
  EXPECT_LT(lingered, 5s);
}

// render and the server share the request mapping and the answer writing: the same URL
// gives the same bytes but for the Date header.
TEST_F(HttpServer, RenderGivesTheSameAnswerAsTheServer) {
  const std::string drive = "C=" + site_->drive_c();
  // The cases every host shares; here both ask the server's own address.
  for (const testing::page_case& page : testing::page_cases()) {
    const std::string& target = page.target;
    SCOPED_TRACE(target);
    const std::string url = "http://127.0.0.1:" + std::to_string(port()) + target;
    std::ostringstream out;
    std::ostringstream err;
    const char* argv[] = {"agngener", "render", "--drive", drive.c_str(), url.c_str()};
    ASSERT_EQ(run_cli(5, argv, out, err), 0) << err.str();

    raw_connection c(port());
    ASSERT_TRUE(c.send(request("GET", target)));
    const auto served = c.read_response();
    ASSERT_TRUE(served);
    raw_response expected = *served;
    expected.head = served->head_without_date();
    // A one-off render has no connection to speak of, so the line the server adds when it closes
    // is taken out before comparing. The 19 characters erased are the 17 of the text plus CRLF.
    if (const std::size_t close = expected.head.find("Connection: close\r\n");
        close != std::string::npos) {
      expected.head.erase(close, 19);
    }
    EXPECT_EQ(out.str(), expected.bytes());
  }
}

// Servers of their own, for settings the shared one does not have.
struct own_server {
  // Members are built in the order they are declared, so site and app exist before server takes
  // its reference to app, and they are destroyed after it. Reordering the declarations would break
  // this.
  explicit own_server(http_server_settings settings) : server(app, with_free_port(settings)) {
    server.start();
  }
  // Overrides the port and the thread count whatever the caller set, and keeps the other settings.
  // It is static because it runs while the object is still being built.
  static http_server_settings with_free_port(http_server_settings s) {
    s.port = 0;
    s.threads = 2;
    return s;
  }
  testing::site_fixture site;
  web_application app{site.environment()};
  http_server server;
};

TEST(HttpServerLimits, ConnectionsBeyondTheMaximumAreClosedAtOnce) {
  http_server_settings settings;
  settings.max_connections = 2;
  own_server s(settings);
  const auto port = s.server.port();
  // Both have sent a whole request and are kept: a newcomer past a full table takes the place
  // of one still waiting for its first header, and neither waits.
  auto first = std::make_unique<raw_connection>(port);
  ASSERT_TRUE(first->send(simple_request("GET", "/x", port)));
  ASSERT_TRUE(first->read_response());
  raw_connection second(port);
  ASSERT_TRUE(second.send(simple_request("GET", "/x", port)));
  ASSERT_TRUE(second.read_response());  // both are open and served by now
  raw_connection third(port);
  EXPECT_TRUE(third.closed_within(2s));

  // Once the first has gone, a new connection is served (the server may take a moment to
  // see the close on a busy machine).
  first.reset();
  std::optional<testing::raw_response> answer;
  // Tries for about 3 s. A send can succeed on a connection the server is about to close, so an
  // answer is what ends the loop, not the send.
  for (int attempt = 0; attempt < 30 && !answer; ++attempt) {
    std::this_thread::sleep_for(100ms);
    raw_connection fourth(port);
    if (fourth.send(simple_request("GET", "/", port))) answer = fourth.read_response();
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);  // no demo index unless one is given
}

// Connections queued on the listener before the server takes any, more than it accepts for
// one readiness, each with its request already sent: every one is answered.
TEST(HttpServerListen, ConnectionsQueuedBeforeTheStartAreEachAnswered) {
  testing::site_fixture site;
  web_application app(site.environment());
  http_server_settings settings;
  settings.port = 0;
  settings.threads = 1;
  // The queued connections all come from the loopback address, so a cap per address below 150
  // would turn some of them away.
  settings.max_connections_per_address = 0;
  settings.demo_index = demo_page;
  http_server server(app, settings);
  // The port is known and accepts connections before start() is called: the constructor already
  // listens. The system completes the connections and holds the requests until the server takes
  // them.
  const auto port = server.port();
  std::vector<std::unique_ptr<raw_connection>> queued;
  for (int i = 0; i < 150; ++i) {
    queued.push_back(std::make_unique<raw_connection>(port));
    ASSERT_TRUE(queued.back()->send(simple_request("GET", "/", port)));
  }
  server.start();
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const auto answer = queued[i]->read_response();
    ASSERT_TRUE(answer) << "connection " << i;
    EXPECT_EQ(answer->body, demo_page);
  }
  // And each goes on with a further request.
  for (auto& c : queued) ASSERT_TRUE(c->send(simple_request("GET", "/", port)));
  for (auto& c : queued) {
    const auto answer = c->read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, demo_page);
  }
}

TEST(HttpServerStop, StopClosesIdleConnectionsAndFinishesRequestsInFlight) {
  own_server s(http_server_settings{});
  const auto port = s.server.port();
  raw_connection idle(port);
  ASSERT_TRUE(idle.send(simple_request("GET", "/x", port)));
  ASSERT_TRUE(idle.read_response());
  raw_connection in_flight(port);
  ASSERT_TRUE(in_flight.send(
      simple_request("POST", "/ardenocgi/AGnGener.dll/Otra", port, "Content-Length: 10\r\n") +
      "12345"));
  // Gives the server time to read the header and the first five bytes, so that the stop finds a
  // request already begun.
  std::this_thread::sleep_for(100ms);

  // stop() does not return until the open request is finished, so it runs on another thread while
  // this one completes that request.
  auto stopped = std::async(std::launch::async, [&] { s.server.stop(); });
  EXPECT_TRUE(idle.closed_within(2s));
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(in_flight.send("67890"));
  const auto answer = in_flight.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The client did not ask for a close; the server announces it because it is stopping.
  EXPECT_EQ(answer->header("Connection"), "close");
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  // The braces matter: with parentheses the statement would declare a variable named port instead
  // of opening a connection.
  EXPECT_THROW(raw_connection{port}, std::runtime_error);
}

TEST(HttpServerListen, ServesOnTheIpv6Loopback) {
  http_server_settings settings;
  settings.host = "::1";
  // A pointer, so that construction can be tried inside the block and the server still lives after
  // it.
  std::unique_ptr<own_server> s;
  try {
    s = std::make_unique<own_server>(settings);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  const auto port = s->server.port();
  EXPECT_EQ(s->server.base_address(), "http://[::1]:" + std::to_string(port));
  raw_connection c(port, true);
  // Written by hand so that the Host field carries the IPv6 address in brackets.
  ASSERT_TRUE(c.send("GET /ardenocgi/AGnGener.dll/CerrarSesion HTTP/1.1\r\nHost: [::1]:" +
                     std::to_string(port) + "\r\n\r\n"));
  const auto answer = c.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST(HttpServerListen, ReadsListenAddresses) {
  struct row {
    std::string text;
    std::string host;  // empty: refused
    std::uint16_t port;
  };
  // Brackets are required around an IPv6 address, since in ::1:80 nothing tells the port from the
  // address; they are not part of the host stored. Of the names, localhost is taken and
  // example.test refused. The port must be present, all digits and at most 65535.
  const row rows[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"[::1]:0", "::1", 0},
      {"localhost:80", "localhost", 80},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"127.0.0.1", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"::1:80", "", 0},
      {"[::1]80", "", 0},
      {"example.test:80", "", 0},
      {":80", "", 0},
      {"127.0.0.1:8a", "", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    // Fresh settings for each row, so that values read from an earlier row cannot make a later one
    // pass.
    http_server_settings s;
    if (r.host.empty()) {
      EXPECT_THROW(parse_listen_address(r.text, s), std::invalid_argument);
    } else {
      parse_listen_address(r.text, s);
      EXPECT_EQ(s.host, r.host);
      EXPECT_EQ(s.port, r.port);
    }
  }
}

}  // namespace
}  // namespace agn
