// The embedded server under attack and at its edges, over real loopback sockets: request
// smuggling, a stop with requests in flight, running out of descriptors, a reverse proxy's
// address fields, and HTTPS with a certificate reloaded in place.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "hosts/http/http_server.h"
#include "raw_http_client.h"
#include "site_fixture.h"
#include "tls_pair.h"

namespace agn {
namespace {

using namespace std::chrono_literals;
using testing::raw_connection;
using testing::simple_request;

const std::string erp_xbap = "/ardenocgi/AGnGener.dll/Opcion3?P&C&/ardeno/bin/Xbap.OCX&N&M";
const std::string erp_xbap_https = "/ardenocgi/AGnGener.dll/Opcion5?P&C&/ardeno/bin/Xbap.OCX&N&M";

void lay_out_site(testing::site_fixture& site) {
  site.write_default_inis();
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.OCX", {18, 0, 1, 1});
  site.add_versioned("c/Sitios/Erp/ardeno/bin/Xbap.xqal", {18, 0, 1, 2});
}

struct site_server {
  explicit site_server(http_server_settings settings) {
    lay_out_site(site);
    settings.port = 0;
    if (settings.threads == 0) settings.threads = 2;
    server = std::make_unique<http_server>(app, settings);
    server->start();
  }
  std::uint16_t port() const { return server->port(); }

  // What render gives for the same URL: the bytes the server must send for it.
  std::string rendered(const std::string& url) {
    const std::string drive = "C=" + site.drive_c();
    std::ostringstream out;
    std::ostringstream err;
    const char* argv[] = {"agngener", "render", "--drive", drive.c_str(), url.c_str()};
    EXPECT_EQ(run_cli(5, argv, out, err), 0) << err.str();
    return out.str();
  }

  testing::site_fixture site;
  web_application app{site.environment()};
  std::unique_ptr<http_server> server;
};

std::string without_date(const testing::raw_response& r) {
  return r.head_without_date() + r.body;
}

// RFC 9112, 6.3: framing that a front server and this one could read apart is refused and
// the connection closed, so a body can never be answered as a second request.
TEST(ServeHardening, SmuggledFramingIsRefusedAndTheConnectionClosed) {
  site_server s(http_server_settings{});
  const std::uint16_t port = s.port();
  const std::string smuggled = simple_request("GET", "/ardenocgi/AGnGener.dll/CerrarSesion", port);
  const std::string post_head = "POST /ardenocgi/AGnGener.dll/Otra HTTP/1.1\r\nHost: h\r\n";
  auto chunked_body = [&](std::string_view size_line) {
    return std::string(size_line) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
  };
  struct row {
    std::string name;
    std::string raw;
  };
  const std::string length = std::to_string(smuggled.size());
  const row rows[] = {
      {"identity", post_head + "Transfer-Encoding: identity\r\n\r\n" + smuggled},
      {"gzip", post_head + "Transfer-Encoding: gzip\r\n\r\n" + smuggled},
      {"xchunked", post_head + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled},
      {"chunked, identity", post_head + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled},
      {"empty", post_head + "Transfer-Encoding:\r\n\r\n" + smuggled},
      {"with Content-Length", post_head + "Content-Length: " + length +
                                  "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body("0") +
                                  smuggled},
      {"Content-Length after",
       post_head + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n" + chunked_body("1")},
      {"chunk size ZZ", post_head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body("ZZ")},
      {"chunk size -1", post_head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body("-1")},
      {"chunk size 0x5", post_head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body("0x5")},
      {"chunk size 2^80",
       post_head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body("100000000000000000000")},
      {"chunk longer than its size",
       post_head + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body("3")},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    raw_connection c(port);
    c.send(r.raw);
    const auto answer = c.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_TRUE(c.closed_within(3s));
    EXPECT_EQ(c.pending(), "");  // nothing answered the smuggled request
  }
  // A single field past the fields limit is the fields' fault, not the target's.
  raw_connection c(port);
  c.send(simple_request("GET", "/x", port, "X-Big: " + std::string(30000, 'b') + "\r\n"));
  const auto answer = c.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 431);
}

// A stop answers every request that has arrived: on kept connections, pipelined behind
// another, and on connections still queued on the listener; an idle connection is closed.
TEST(ServeHardening, StopAnswersEveryRequestThatHasArrived) {
  http_server_settings settings;
  settings.threads = 2;
  site_server s(settings);
  const std::uint16_t port = s.port();
  const std::string request = simple_request("GET", erp_xbap, port);

  // Load from other clients while the stop comes.
  std::atomic<bool> loading{true};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&] {
      for (int n = 0; n < 100000 && loading; ++n) {
        try {
          raw_connection c(port);
          if (!c.send(request) || !c.read_response()) break;
        } catch (const std::runtime_error&) {
          break;  // refused once the listeners are closed
        }
      }
    });
  }

  std::vector<std::unique_ptr<raw_connection>> kept;
  for (int i = 0; i < 24; ++i) {
    kept.push_back(std::make_unique<raw_connection>(port));
    ASSERT_TRUE(kept.back()->send(request));
    ASSERT_TRUE(kept.back()->read_response());
  }
  raw_connection idle(port);
  ASSERT_TRUE(idle.send(request));
  ASSERT_TRUE(idle.read_response());

  // 24 kept connections with two requests each, 16 new connections with one: 64.
  std::vector<int> expected;
  for (int i = 0; i < 24; ++i) {
    const int count = 2;
    std::string bytes;
    for (int n = 0; n < count; ++n) bytes += request;
    ASSERT_TRUE(kept[i]->send(bytes));
    expected.push_back(count);
  }
  for (int i = 0; i < 16; ++i) {
    kept.push_back(std::make_unique<raw_connection>(port));
    ASSERT_TRUE(kept.back()->send(request));
    expected.push_back(1);
  }
  auto stopped = std::async(std::launch::async, [&] { s.server->stop(); });

  int answered = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    for (int n = 0; n < expected[i]; ++n) {
      const auto answer = kept[i]->read_response();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_NE(answer->body.find("Xbap"), std::string::npos);
      ++answered;
    }
    EXPECT_TRUE(kept[i]->closed_within(3s));
  }
  EXPECT_EQ(answered, 64);
  EXPECT_TRUE(idle.closed_within(3s));
  loading = false;
  for (auto& t : load) t.join();
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

// Each thread's socket shares the port with the others, never with another server.
TEST(ServeHardening, APortInUseIsRefusedNotShared) {
  site_server first(http_server_settings{});
  http_server_settings settings;
  settings.threads = 2;
  settings.port = first.port();
  testing::site_fixture site;
  web_application app(site.environment());
  EXPECT_THROW(http_server(app, settings), std::runtime_error);
  raw_connection c(first.port());
  ASSERT_TRUE(c.send(simple_request("GET", "/x", first.port())));
  ASSERT_TRUE(c.read_response());
}

// A request that never completes cannot hold the stop past the drain time.
TEST(ServeHardening, StopClosesWhatIsLeftAfterTheDrainTime) {
  http_server_settings settings;
  settings.drain_timeout = 300ms;
  site_server s(settings);
  raw_connection half(s.port());
  ASSERT_TRUE(half.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345"));
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  s.server->stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(half.closed_within(1s));
}

// Short of descriptors, the sanitizers' check of an object's type cannot run (it probes
// memory through a pipe) and stops the program: the tests that run it out of descriptors run
// in the plain build only.
constexpr bool sanitized_build = AGN_SANITIZED;

// agngener serve on a free loopback port with one serving thread, run by prlimit under a
// limit of 32 descriptors; its standard output read from out.
struct starved_server {
  pid_t pid = -1;
  FILE* out = nullptr;
  std::uint16_t port = 0;
  ~starved_server() {
    if (out) fclose(out);
  }
};

// Starts it with extra arguments after serve's own and takes the port from its start-up line.
// It takes more connections than it has descriptors (by default it would take fewer).
void start_starved(const std::vector<std::string>& extra, starved_server& server) {
  std::vector<std::string> args{
      "prlimit",   "--nofile=32", AGN_BINARY_DIR "/agngener", "serve", "--listen", "127.0.0.1:0",
      "--threads", "1",           "--max-connections",        "1024"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  server.pid = fork();
  ASSERT_GE(server.pid, 0);
  if (server.pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execvp("prlimit", argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  server.out = fdopen(pipe_fds[0], "r");
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, server.out), nullptr);
  const std::string text(line);
  const std::size_t colon = text.find(':', text.find("127.0.0.1"));
  ASSERT_NE(colon, std::string::npos) << text;
  server.port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
}

// Whether one of 50 fresh connections, once the others are gone, gets STATUS for TARGET.
bool serves_again(std::uint16_t port, const std::string& target, int status) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    raw_connection c(port);
    if (c.send(simple_request("GET", target, port))) {
      const auto answer = c.read_response(true, 500ms);
      if (answer && answer->status == status) return true;
    }
  }
  return false;
}

// The program started under a low descriptor limit, with more clients than descriptors: it
// waits for room without spinning, then serves again.
TEST(ServeHardening, RunningOutOfDescriptorsPausesAcceptingWithoutSpinning) {
  if (std::system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no prlimit";
  if (sanitized_build) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  starved_server server;
  ASSERT_NO_FATAL_FAILURE(start_starved({}, server));
  const pid_t child = server.pid;
  const std::uint16_t port = server.port;

  auto cpu_ticks = [&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string field;
    for (int i = 0; i < 13 && stat >> field;) {
      if (field.back() == ')')
        i = 1;  // the name may hold blanks; fields count from there
      else if (i > 0)
        ++i;
    }
    long user = 0;
    long system = 0;
    stat >> user >> system;
    return user + system;
  };

  std::vector<std::unique_ptr<raw_connection>> clients;
  for (int i = 0; i < 60; ++i) clients.push_back(std::make_unique<raw_connection>(port));
  std::this_thread::sleep_for(200ms);
  const long before = cpu_ticks();
  std::this_thread::sleep_for(1s);
  const long spent = cpu_ticks() - before;
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 5) << "ticks used in one second while full";

  clients.clear();
  EXPECT_TRUE(serves_again(port, "/x", 404));
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A site file that cannot be opened for want of descriptors is the host's fault: 503 with
// Retry-After, never the page that says the file is not there.
TEST(ServeHardening, ASiteFileOpenShortOfDescriptorsIsAnsweredUnavailable) {
  if (std::system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no prlimit";
  if (sanitized_build) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  testing::site_fixture site;
  lay_out_site(site);
  const std::string drive = "C=" + site.drive_c();
  starved_server server;
  ASSERT_NO_FATAL_FAILURE(start_starved({"--drive", drive}, server));
  const pid_t child = server.pid;
  const std::uint16_t port = server.port;

  // More clients than descriptors: those accepted take every descriptor left, so their
  // launches cannot open the INI file or the component.
  std::vector<std::unique_ptr<raw_connection>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<raw_connection>(port));
  std::this_thread::sleep_for(300ms);
  for (auto& c : clients) c->send(simple_request("GET", erp_xbap, port));
  int unavailable = 0;
  int answered = 0;
  for (auto& c : clients) {
    const auto answer = c->read_response(true, 100ms);
    if (!answer) continue;  // still queued on the listener
    ++answered;
    EXPECT_TRUE(answer->status == 200 || answer->status == 503) << answer->status;
    EXPECT_EQ(answer->body.find("no encontrado"), std::string::npos) << answer->body;
    EXPECT_EQ(answer->body.find("no existe"), std::string::npos) << answer->body;
    if (answer->status == 503) {
      ++unavailable;
      EXPECT_EQ(answer->header("Retry-After"), "5");
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(unavailable, 0);

  clients.clear();
  EXPECT_TRUE(serves_again(port, erp_xbap, 200));
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
}

// Behind a reverse proxy: the trusted proxy's address fields reach the page as render
// shows that address; anyone else's are ignored; a public port replaces every port.
TEST(ServeHardening, ReverseProxyFieldsCountFromTrustedPeersOnly) {
  struct row {
    std::string name;
    std::string trusted;  // empty: none
    std::optional<std::uint16_t> public_port;
    std::string fields;
    std::string host_header;
    std::string render_authority;  // empty: 127.0.0.1 and the server's own port
  };
  const row rows[] = {
      {"Forwarded from a trusted peer", "127.0.0.0/8", std::nullopt,
       "Forwarded: for=192.0.2.1;proto=https;host=\"pub.example:443\"\r\n", "", "pub.example:443"},
      {"X-Forwarded from a trusted peer", "127.0.0.1", std::nullopt,
       "X-Forwarded-Host: pub.example:8443, inner\r\nX-Forwarded-Port: 8443\r\n", "",
       "pub.example:8443"},
      {"trusted as IPv4-mapped", "::ffff:127.0.0.1", std::nullopt,
       "X-Forwarded-Host: pub.example:8443\r\n", "", "pub.example:8443"},
      {"Forwarded from an untrusted peer", "10.0.0.0/8", std::nullopt,
       "Forwarded: host=\"evil.example:1\"\r\nX-Forwarded-Host: evil.example:1\r\n", "", ""},
      {"no proxy trusted", "", std::nullopt, "X-Forwarded-Host: evil.example:1\r\n", "", ""},
      {"public port", "", 9443, "X-Forwarded-Port: 1\r\n", "srv.example:9443", "srv.example:9443"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    http_server_settings settings;
    if (!r.trusted.empty()) settings.trusted_proxies.push_back(*parse_address_range(r.trusted));
    settings.public_port = r.public_port;
    site_server s(settings);
    const std::string own = "127.0.0.1:" + std::to_string(s.port());
    const std::string host = r.host_header.empty() ? own : r.host_header;
    raw_connection c(s.port());
    ASSERT_TRUE(
        c.send("GET " + erp_xbap + " HTTP/1.1\r\nHost: " + host + "\r\n" + r.fields + "\r\n"));
    const auto answer = c.read_response();
    ASSERT_TRUE(answer);
    const std::string authority = r.render_authority.empty() ? own : r.render_authority;
    EXPECT_EQ(without_date(*answer), s.rendered("http://" + authority + erp_xbap));
    EXPECT_NE(answer->body.find(authority), std::string::npos);
    EXPECT_EQ(answer->body.find("evil"), std::string::npos);
  }
}

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;

// An HTTPS client on loopback that tells which certificate the server showed.
class tls_client {
 public:
  // ciphers: the TLS 1.2 suites offered, in the client's order; null: OpenSSL's.
  // resume: a session of an earlier connection, offered for resumption. nagle: the client holds
  // a small write until its last one is acknowledged, as most clients' sockets do.
  explicit tls_client(std::uint16_t port, int max_version = 0, const char* ciphers = nullptr,
                      SSL_SESSION* resume = nullptr, bool nagle = false) {
    context_.set_verify_mode(ssl::verify_none);
    if (max_version != 0) SSL_set_max_proto_version(stream_.native_handle(), max_version);
    if (ciphers != nullptr) SSL_set_cipher_list(stream_.native_handle(), ciphers);
    if (resume != nullptr) SSL_set_session(stream_.native_handle(), resume);
    stream_.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    // Else the client sends at once, so that only the server could hold an answer back.
    stream_.next_layer().set_option(net::ip::tcp::no_delay(!nagle));
    stream_.handshake(ssl::stream_base::client);
  }
  std::string cipher() { return SSL_get_cipher_name(stream_.native_handle()); }
  std::string subject() {
    X509* cert = SSL_get1_peer_certificate(stream_.native_handle());
    char name[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    X509_free(cert);
    return name;
  }
  int version() { return SSL_version(stream_.native_handle()); }
  bool resumed() { return SSL_session_reused(stream_.native_handle()) == 1; }
  // This connection's session, to offer on a later one (the caller frees it).
  SSL_SESSION* session() { return SSL_get1_session(stream_.native_handle()); }
  // Ends the connection the way a client that goes away does: no close_notify, the TCP
  // connection just closed.
  // (Marked ended here, so that freeing it does not spoil the session this side keeps.)
  void vanish() {
    stream_.next_layer().close();
    SSL_set_shutdown(stream_.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  // The answer as the raw client shows it: head and body.
  testing::raw_response get(const std::string& target, const std::string& host) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    http::write(stream_, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream_, buffer, res);
    std::ostringstream head;
    head << res.base();
    testing::raw_response out;
    out.head = head.str();
    out.body = res.body();
    out.status = static_cast<int>(res.result_int());
    return out;
  }

 private:
  net::io_context ioc_;
  ssl::context context_{ssl::context::tls_client};
  ssl::stream<net::ip::tcp::socket> stream_{ioc_, context_};
};

class ServeTls : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("agn-tls-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    first_ = std::make_unique<tls_pair>(folder_, "first");
    second_ = std::make_unique<tls_pair>(folder_, "second");
    if (!first_->made || !second_->made) GTEST_SKIP() << "openssl cannot make a certificate";
    std::filesystem::copy_file(first_->cert, folder_ / "live.crt");
    std::filesystem::copy_file(first_->key, folder_ / "live.key");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::unique_ptr<site_server> start_server() {
    http_server_settings settings;
    settings.tls_listen.push_back({"127.0.0.1", 0});
    settings.tls_cert = (folder_ / "live.crt").string();
    settings.tls_key = (folder_ / "live.key").string();
    return std::make_unique<site_server>(settings);
  }
  void install(const std::string& cert, const std::string& key) {
    std::filesystem::copy_file(cert, folder_ / "live.crt",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(key, folder_ / "live.key",
                               std::filesystem::copy_options::overwrite_existing);
  }

  std::filesystem::path folder_;
  std::unique_ptr<tls_pair> first_;
  std::unique_ptr<tls_pair> second_;
};

// The HTTPS launch routes through TLS: the page render gives for the TLS listener's port,
// on the same plain and TLS listeners; TLS below 1.2 is refused.
TEST_F(ServeTls, ServesTheHttpsRoutesWithTheListenersPort) {
  http_server_settings settings;
  settings.port = 0;
  settings.tls_listen.push_back({"127.0.0.1", 0});
  settings.tls_cert = first_->cert;
  settings.tls_key = first_->key;
  site_server s(settings);
  ASSERT_EQ(s.server->tls_ports().size(), 1u);
  const std::uint16_t tls_port = s.server->tls_ports()[0];
  EXPECT_NE(tls_port, s.port());
  const std::string authority = "127.0.0.1:" + std::to_string(tls_port);
  for (const std::string& target : {erp_xbap_https, erp_xbap}) {
    SCOPED_TRACE(target);
    tls_client client(tls_port);
    EXPECT_GE(client.version(), TLS1_2_VERSION);
    const auto answer = client.get(target, authority);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body,
              s.rendered("https://" + authority + target)
                  .substr(s.rendered("https://" + authority + target).find("\r\n\r\n") + 4));
    EXPECT_NE(answer.body.find(authority), std::string::npos);
  }
  // The plain listener still serves, with its own port.
  raw_connection plain(s.port());
  ASSERT_TRUE(plain.send(simple_request("GET", erp_xbap, s.port())));
  const auto answer = plain.read_response();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body.find("127.0.0.1:" + std::to_string(s.port())), std::string::npos);

  EXPECT_THROW(tls_client(tls_port, TLS1_1_VERSION), boost::system::system_error);
}

// A client that goes away without ending TLS (as browsers do) leaves its session in the
// server's cache: its next connection resumes it, over TLS 1.2 and 1.3 alike.
TEST_F(ServeTls, AConnectionClosedWithoutShutdownLeavesItsSessionToResume) {
  const auto s = start_server();
  const std::uint16_t port = s->server->tls_ports().at(0);
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    SSL_SESSION* session = nullptr;
    {
      tls_client first(port, version);
      ASSERT_EQ(first.version(), version);
      // The answer carries the TLS 1.3 ticket; the session is taken once it is read.
      EXPECT_EQ(first.get("/x", authority).status, 404);
      EXPECT_FALSE(first.resumed());
      session = first.session();
      first.vanish();
    }
    ASSERT_NE(session, nullptr);
    std::this_thread::sleep_for(100ms);  // the server has seen the connection end
    tls_client second(port, version, nullptr, session);
    EXPECT_TRUE(second.resumed());
    EXPECT_EQ(second.get("/x", authority).status, 404);
    SSL_SESSION_free(session);
  }
}

// The handshake counts against the header deadline: a client that connects and never starts
// it is closed, and does not keep the listener from serving others.
TEST_F(ServeTls, AClientSilentBeforeItsHandshakeIsClosedAtTheHeaderDeadline) {
  http_server_settings settings;
  settings.tls_listen.push_back({"127.0.0.1", 0});
  settings.tls_cert = first_->cert;
  settings.tls_key = first_->key;
  settings.header_timeout = 300ms;
  site_server s(settings);
  const std::uint16_t port = s.server->tls_ports().at(0);
  const auto start = std::chrono::steady_clock::now();
  raw_connection silent(port);
  tls_client other(port);
  EXPECT_EQ(other.get("/x", "127.0.0.1:" + std::to_string(port)).status, 404);
  EXPECT_TRUE(silent.closed_within(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

// SIGHUP's reload: new connections get the new pair, open ones keep going; a pair that does
// not match keeps the one in use and says why.
TEST_F(ServeTls, ReloadTakesANewPairAndKeepsTheOldOneWhenTheNewIsBad) {
  auto s = start_server();
  const std::uint16_t port = s->server->tls_ports().at(0);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  tls_client open(port);
  EXPECT_EQ(open.subject(), "/CN=first");
  EXPECT_EQ(open.get("/x", host).status, 404);

  int reloads = 0;
  install(second_->cert, second_->key);
  std::ostringstream err;
  EXPECT_TRUE(s->server->reload(err));
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(tls_client(port).subject(), "/CN=second");
  EXPECT_EQ(open.get("/x", host).status, 404);  // not dropped
  ++reloads;

  install(first_->cert, second_->key);  // a key of another certificate
  EXPECT_FALSE(s->server->reload(err));
  EXPECT_NE(err.str().find("keeping the TLS certificate in use"), std::string::npos) << err.str();
  EXPECT_EQ(tls_client(port).subject(), "/CN=second");

  std::filesystem::remove(folder_ / "live.crt");
  std::ostringstream missing;
  EXPECT_FALSE(s->server->reload(missing));
  EXPECT_NE(missing.str().find("live.crt"), std::string::npos) << missing.str();
  EXPECT_EQ(tls_client(port).subject(), "/CN=second");
  EXPECT_EQ(open.get("/x", host).status, 404);
  EXPECT_EQ(reloads, 1);
}

// Nagle's algorithm would hold an answer while the segment before it waits for the client's
// delayed acknowledgement (some 40 ms on Linux): answers to pipelined requests and the first
// answer after a TLS handshake must come at once. The bound is loose for a loaded machine.
TEST_F(ServeTls, PipelinedAndFreshTlsAnswersAreNotHeldForAnAcknowledgement) {
  http_server_settings settings;
  settings.tls_listen.push_back({"127.0.0.1", 0});
  settings.tls_cert = first_->cert;
  settings.tls_key = first_->key;
  site_server s(settings);
  const std::uint16_t tls_port = s.server->tls_ports().at(0);
  const auto median_ms = [](std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  const auto since_ms = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  std::vector<double> pipelined;
  raw_connection plain(s.port());
  const std::string request = simple_request("GET", "/x", s.port());
  for (int round = 0; round < 15; ++round) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(plain.send(request + request + request));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(plain.read_response());
    pipelined.push_back(since_ms(start));
  }
  EXPECT_LT(median_ms(pipelined), 20.0);
  // From connect to the first answer, the handshake in it. A client with Nagle's rule sends its
  // request after its last handshake flight, so it waits for that flight's acknowledgement:
  // after TLS 1.3's handshake, and a resumed TLS 1.2 one, the server sends nothing else first.
  struct row {
    const char* name;
    int version;
    bool resumed;
    bool nagle;
  };
  const row rows[] = {
      {"TLS 1.2", TLS1_2_VERSION, false, false},
      {"TLS 1.3", TLS1_3_VERSION, false, false},
      {"TLS 1.2 with Nagle", TLS1_2_VERSION, false, true},
      {"TLS 1.2 resumed with Nagle", TLS1_2_VERSION, true, true},
      {"TLS 1.3 with Nagle", TLS1_3_VERSION, false, true},
      {"TLS 1.3 resumed with Nagle", TLS1_3_VERSION, true, true},
  };
  const std::string host = "127.0.0.1:" + std::to_string(tls_port);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SSL_SESSION* session = nullptr;
    if (r.resumed) {
      tls_client first(tls_port, r.version);
      ASSERT_EQ(first.get("/x", host).status, 404);  // a TLS 1.3 ticket comes with the answer
      session = first.session();
      first.vanish();
    }
    std::vector<double> times;
    for (int round = 0; round < 9; ++round) {
      const auto start = std::chrono::steady_clock::now();
      tls_client client(tls_port, r.version, nullptr, session, r.nagle);
      EXPECT_EQ(client.get("/x", host).status, 404);
      times.push_back(since_ms(start));
      EXPECT_EQ(client.version(), r.version);
      EXPECT_EQ(client.resumed(), r.resumed);
      client.vanish();
    }
    if (session != nullptr) SSL_SESSION_free(session);
    EXPECT_LT(median_ms(times), 20.0);  // 40 ms and more when an acknowledgement is waited for
  }
}

// Strict-Transport-Security only when the admin sets it, and only on HTTPS: a plain answer's
// header would be ignored at best, and the site must be reachable over HTTPS for its age.
TEST_F(ServeTls, StrictTransportSecurityGoesOnHttpsAnswersWhenSet) {
  for (const std::optional<std::uint32_t> hsts :
       {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{31536000}}) {
    SCOPED_TRACE(hsts ? "set" : "not set");
    http_server_settings settings;
    settings.tls_listen.push_back({"127.0.0.1", 0});
    settings.tls_cert = first_->cert;
    settings.tls_key = first_->key;
    settings.hsts_seconds = hsts;
    site_server s(settings);
    const std::uint16_t tls_port = s.server->tls_ports().at(0);
    for (const std::string& target : {std::string("/x"), erp_xbap_https}) {
      tls_client client(tls_port);
      const auto answer = client.get(target, "127.0.0.1:" + std::to_string(tls_port));
      EXPECT_EQ(
          answer.head.find("Strict-Transport-Security: max-age=31536000\r\n") != std::string::npos,
          hsts.has_value())
          << answer.head;
      EXPECT_NE(answer.head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    }
    raw_connection plain(s.port());
    ASSERT_TRUE(plain.send(simple_request("GET", erp_xbap, s.port())));
    const auto answer = plain.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->head.find("Strict-Transport-Security"), std::string::npos);
  }
}

// TLS 1.2 with forward secrecy and authenticated encryption only, in the server's order, the
// list and the oldest version as the admin sets them; TLS 1.3 as OpenSSL has it.
TEST_F(ServeTls, TlsTwelveTakesOnlyForwardSecretAeadSuitesInTheServersOrder) {
  struct row {
    std::string name;
    std::string server_ciphers;  // empty: the default policy
    std::string min_version;
    int client_max_version;      // 0: TLS 1.3
    const char* client_ciphers;  // null: OpenSSL's
    std::string chosen;          // empty: the handshake fails
  };
  const row rows[] = {
      {"CBC suites", "", "1.2", TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256", ""},
      {"no forward secrecy", "", "1.2", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-SHA", ""},
      {"the server's order", "", "1.2", TLS1_2_VERSION,
       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
       "ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"a list of the admin's", "ECDHE-ECDSA-CHACHA20-POLY1305", "1.2", TLS1_2_VERSION, nullptr,
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"a CBC list of the admin's", "ECDHE-ECDSA-AES128-SHA", "1.2", TLS1_2_VERSION, nullptr,
       "ECDHE-ECDSA-AES128-SHA"},
      {"TLS 1.3", "", "1.2", 0, nullptr, "TLS_AES_256_GCM_SHA384"},
      {"TLS 1.3 only, to a TLS 1.2 client", "", "1.3", TLS1_2_VERSION, nullptr, ""},
      {"TLS 1.3 only", "", "1.3", 0, nullptr, "TLS_AES_256_GCM_SHA384"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    http_server_settings settings;
    settings.listen_plain = false;
    settings.tls_listen.push_back({"127.0.0.1", 0});
    settings.tls_cert = first_->cert;
    settings.tls_key = first_->key;
    settings.tls_ciphers = r.server_ciphers;
    settings.tls_min_version = r.min_version;
    settings.threads = 1;
    site_server s(settings);
    const std::uint16_t port = s.server->tls_ports().at(0);
    if (r.chosen.empty()) {
      EXPECT_THROW(tls_client(port, r.client_max_version, r.client_ciphers),
                   boost::system::system_error);
    } else {
      tls_client client(port, r.client_max_version, r.client_ciphers);
      EXPECT_EQ(client.cipher(), r.chosen);
    }
  }
  http_server_settings unknown;
  unknown.listen_plain = false;
  unknown.tls_listen.push_back({"127.0.0.1", 0});
  unknown.tls_cert = first_->cert;
  unknown.tls_key = first_->key;
  unknown.tls_ciphers = "NO-SUCH-SUITE";
  EXPECT_THROW(site_server{unknown}, std::runtime_error);
}

// One address cannot take the whole table: past its share its connections are closed as
// soon as they are accepted, and a client at another address is still answered.
TEST(ServeLimits, OneAddressHoldsItsShareOfTheTableOnly) {
  http_server_settings settings;
  settings.max_connections_per_address = 4;
  site_server s(settings);
  const std::uint16_t port = s.port();
  std::vector<std::unique_ptr<raw_connection>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<raw_connection>(port));
  int answered = 0;
  for (auto& c : clients) {
    // One closed at once may refuse the request already.
    if (c->send(simple_request("GET", "/x", port)) && c->read_response(true, 3s)) ++answered;
  }
  EXPECT_EQ(answered, 4);
  raw_connection other(port, false, 0x7f000002);  // 127.0.0.2
  ASSERT_TRUE(other.send(simple_request("GET", "/x", port)));
  const auto answer = other.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);

  // A connection closed gives its place back.
  clients.clear();
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (s.server->open_connections() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::unique_ptr<raw_connection>> again;
  for (int i = 0; i < 4; ++i) {
    again.push_back(std::make_unique<raw_connection>(port));
    ASSERT_TRUE(again.back()->send(simple_request("GET", "/x", port)));
    EXPECT_TRUE(again.back()->read_response()) << i;
  }
}

// A trusted proxy brings every client's connections from its one address: the per-address
// share never counts them, the table's total still does.
TEST(ServeLimits, ATrustedProxyIsOutsideThePerAddressShare) {
  http_server_settings settings;
  settings.max_connections_per_address = 2;
  settings.max_connections = 16;
  settings.trusted_proxies.push_back(*parse_address_range("127.0.0.1"));
  site_server s(settings);
  const std::uint16_t port = s.port();
  // Each connection sends its request once open, and stays open.
  const auto answered_of = [&s, port](std::uint32_t source, int connections) {
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (s.server->open_connections() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    std::vector<std::unique_ptr<raw_connection>> clients;
    int answered = 0;
    for (int i = 0; i < connections; ++i) {
      auto& c = clients.emplace_back(std::make_unique<raw_connection>(port, false, source));
      if (c->send(simple_request("GET", "/x", port)) && c->read_response(true, 3s)) ++answered;
    }
    return answered;
  };
  EXPECT_EQ(answered_of(0x7f000001, 10), 10);  // the proxy
  EXPECT_EQ(answered_of(0x7f000002, 4), 2);    // anyone else
  EXPECT_EQ(answered_of(0x7f000001, 20), 16);  // the table's total holds
}

// Connections that have not sent a whole header take three quarters of the table at most: a
// new one past that closes the one that has waited longest, so that silent clients from many
// addresses can neither keep out a client that sends its request nor push out a kept one.
TEST(ServeLimits, ClientsThatSendNoHeaderCannotKeepOthersOut) {
  http_server_settings settings;
  settings.max_connections = 8;
  settings.header_timeout = 30s;  // none closed by its time while this runs
  settings.threads = 1;
  site_server s(settings);
  const std::uint16_t port = s.port();
  raw_connection kept(port, false, 0x7f000063);  // 127.0.0.99
  ASSERT_TRUE(kept.send(simple_request("GET", "/x", port)));
  ASSERT_TRUE(kept.read_response());
  std::vector<std::unique_ptr<raw_connection>> silent;
  for (std::uint32_t i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<raw_connection>(port, false, 0x7f000002 + i % 10));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    raw_connection other(port, false, 0x7f000064);  // 127.0.0.100
    ASSERT_TRUE(other.send(simple_request("GET", "/x", port)));
    const auto answer = other.read_response(true, 3s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    ASSERT_TRUE(kept.send(simple_request("GET", "/x", port)));
    EXPECT_TRUE(kept.read_response(true, 3s));
  }
  EXPECT_LE(s.server->open_connections(), 8u);
  // The oldest silent ones made the room; the newest are still held.
  EXPECT_TRUE(silent.front()->closed_within(1s));
  EXPECT_FALSE(silent.back()->closed_within(100ms));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Descriptors after a load, every connection closed: what the serving threads keep (each its
// change notices' three: inotify, the mount table, their epoll set) is made by the first
// requests, and a second load adds none.
TEST(ServeLimits, ALoadLeavesNoDescriptorsBehind) {
  http_server_settings settings;
  settings.threads = 4;
  settings.max_connections_per_address = 0;
  site_server s(settings);
  const std::uint16_t port = s.port();
  const auto load = [&]() -> std::size_t {
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
      clients.emplace_back([&] {
        for (int i = 0; i < 32; ++i) {
          raw_connection c(port);
          for (int k = 0; k < 4; ++k) {
            if (!c.send(simple_request("GET", erp_xbap, port)) || !c.read_response()) return;
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (s.server->open_connections() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(s.server->open_connections(), 0u);
    return open_descriptors();
  };
  const std::size_t before = open_descriptors();
  const std::size_t first = load();
  const std::size_t second = load();
  EXPECT_LE(first, before + 3 * settings.threads);
  EXPECT_EQ(second, first);
}

// While the table is three quarters full, clients that send nothing get a tenth of the
// header time; and a client that does not read its answers keeps its connection for the
// write time only.
TEST(ServeLimits, SlowClientsLoseTheirPlaceSoonerWhenTheTableIsNearlyFull) {
  http_server_settings settings;
  settings.max_connections = 8;
  settings.max_connections_per_address = 0;
  settings.header_timeout = 10s;
  settings.threads = 1;
  site_server s(settings);
  // One kept connection and six silent ones (the most the table keeps for connections
  // without a whole header): seven of eight.
  raw_connection kept(s.port());
  ASSERT_TRUE(kept.send(simple_request("GET", "/x", s.port())));
  ASSERT_TRUE(kept.read_response());
  std::vector<std::unique_ptr<raw_connection>> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(std::make_unique<raw_connection>(s.port()));
  const auto all_in = std::chrono::steady_clock::now() + 3s;
  while (s.server->open_connections() < 7 && std::chrono::steady_clock::now() < all_in) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(s.server->open_connections(), 7u);
  // Closed after a second (not ten) until the table is below three quarters again.
  const auto full_until = std::chrono::steady_clock::now() + 5s;
  while (s.server->open_connections() >= 6 && std::chrono::steady_clock::now() < full_until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(s.server->open_connections(), 6u);
  int closed = 0;
  for (auto& c : silent) closed += c->closed_within(100ms) ? 1 : 0;
  EXPECT_GE(closed, 2);

  http_server_settings writing;
  writing.write_timeout = 500ms;
  writing.threads = 1;
  site_server w(writing);
  const std::uint16_t port = w.port();
  std::thread reader_that_never_reads([port] {
    raw_connection c(port);
    std::string requests;
    for (int i = 0; i < 200; ++i) requests += simple_request("GET", erp_xbap, port);
    // Blocks once the server stops reading; ends when the server closes the connection.
    for (int i = 0; i < 1000 && c.send(requests); ++i) {
    }
  });
  std::this_thread::sleep_for(100ms);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (w.server->open_connections() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(w.server->open_connections(), 0u);
  w.server->stop();  // ends the send if the connection is still open
  reader_that_never_reads.join();
}

}  // namespace
}  // namespace agn
