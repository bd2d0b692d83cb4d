// The HTTP server's answer policy: the host and port the module sees (a trusted proxy's word,
// the public port), the host's own answers outside the mounts (demo index, static files, 404,
// 400), and whether the connection stays open.
#include "hosts/http/request_policy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "answer_headers.h"

namespace agn {
namespace {

using agn::testing::header;

// The demo site's images as the static mount "/img"; 10.0.0.0/8 the trusted proxies.
const char* const image_folder = AGN_SOURCE_DIR "/demo/www/img";

// Each call builds fresh settings, so a test can change its copy freely. No module mount is set
// here, so the tests rely on one known without being configured.
http_server_settings base_settings() {
  http_server_settings settings;
  settings.statics = static_files(std::vector<static_mount>{{"/img", image_folder}});
  settings.trusted_proxies = {*parse_address_range("10.0.0.0/8")};
  return settings;
}

// Read as binary so that no line-end conversion changes the bytes. A file that cannot be opened
// gives an empty string, which does not match a served image.
std::string image_bytes() {
  std::ifstream in(std::string(image_folder) + "/BarraSuperior.png", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RequestPolicy, RoutesToTheModuleOrAnswersItself) {
  struct row {
    const char* name;
    request_fields request;
    // The defaults let a row name only what matters to it. Designated initializers must follow the
    // order of declaration, so a new member's place decides where rows may name it.
    bool trusted = false;
    bool demo = false;
    std::optional<std::uint16_t> public_port = {};
    // The module's request, or the host's answer.
    bool module = false;
    const char* http_host = "";
    const char* server_port = "";
    int status = 0;
    const char* body = "";  // nullptr: the image's bytes
  };
  const std::string_view mount = "/ardenocgi/AGnGener.dll?opcion=1";
  // The port the module sees is the public port if set, else the trusted proxy's, else the
  // listener's. The host text is chosen apart from it and keeps its own port: with public port 443
  // the module still gets "proxy.example:8443" as the host. A path that does not decode is a 400
  // even under the module's mount, and the demo index answers only the exact "/".
  const row rows[] = {
      {.name = "untrusted peer: Host and the listener's port, Forwarded ignored",
       .request = {.target = mount, .host = "site:8080", .forwarded = "host=proxy.example:8443"},
       .module = true,
       .http_host = "site:8080",
       .server_port = "8080"},
      {.name = "trusted peer: Forwarded gives host and port",
       .request = {.target = mount, .host = "site:8080", .forwarded = "host=proxy.example:8443"},
       .trusted = true,
       .module = true,
       .http_host = "proxy.example:8443",
       .server_port = "8443"},
      {.name = "trusted peer: X-Forwarded-Host and -Port",
       .request = {.target = mount,
                   .host = "site",
                   .x_forwarded_host = "front.example",
                   .x_forwarded_port = "444"},
       .trusted = true,
       .module = true,
       .http_host = "front.example",
       .server_port = "444"},
      {.name = "trusted peer saying nothing: Host and the listener's port",
       .request = {.target = mount, .host = "site"},
       .trusted = true,
       .module = true,
       .http_host = "site",
       .server_port = "8080"},
      {.name = "the public port wins over the proxy's",
       .request = {.target = mount, .host = "site", .forwarded = "host=proxy.example:8443"},
       .trusted = true,
       .public_port = 443,
       .module = true,
       .http_host = "proxy.example:8443",
       .server_port = "443"},
      {.name = "the public port wins over the listener's",
       .request = {.target = mount, .host = "site"},
       .public_port = 80,
       .module = true,
       .http_host = "site",
       .server_port = "80"},
      {.name = "demo index at / exactly",
       .request = {.target = "/"},
       .demo = true,
       .status = 200,
       .body = "<p>demo</p>"},
      {.name = "demo index not at /index.html",
       .request = {.target = "/index.html"},
       .demo = true,
       .status = 404},
      {.name = "no demo index: / is 404", .request = {.target = "/"}, .status = 404},
      {.name = "a static file",
       .request = {.method = "GET", .target = "/img/BarraSuperior.png"},
       .status = 200,
       .body = nullptr},
      {.name = "a static file beside the demo index",
       .request = {.method = "GET", .target = "/img/BarraSuperior.png"},
       .demo = true,
       .status = 200,
       .body = nullptr},
      {.name = "no such static file",
       .request = {.method = "GET", .target = "/img/Ninguna.png"},
       .status = 404},
      {.name = "a path that does not decode",
       .request = {.target = "/%zz"},
       .demo = true,
       .status = 400},
      {.name = "a mount's path that does not decode",
       .request = {.target = "/ardenocgi/AGnGener.dll%zz"},
       .status = 400},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    http_server_settings settings = base_settings();
    if (r.demo) settings.demo_index = "<p>demo</p>";
    settings.public_port = r.public_port;
    // Built after the row's changes, so the policy sees the demo index and the public port.
    const request_policy policy(settings);
    request_fields request = r.request;
    if (request.method.empty()) request.method = "GET";
    routed_request routed;
    http_answer answer;
    answer.status = 999;  // left alone for the module
    // route returns true for a request the module is to answer and fills routed; otherwise it
    // fills answer. A wrong result ends the whole test, as the checks below differ for the two
    // cases.
    ASSERT_EQ(policy.route(request, "8080", r.trusted, routed, answer), r.module);
    if (r.module) {
      EXPECT_EQ(routed.data.http_host, r.http_host);
      EXPECT_EQ(routed.data.server_port, r.server_port);
      EXPECT_EQ(answer.status, 999);
      continue;
    }
    EXPECT_EQ(answer.status, r.status);
    if (r.status == 200) {
      EXPECT_EQ(answer.body, r.body != nullptr ? std::string(r.body) : image_bytes());
      EXPECT_EQ(header(answer, "Content-Length"), std::to_string(answer.body.size()));
      // The table's only successes are the demo page and the PNG, so the target tells them apart.
      // A new successful row of another type needs its own expectation here.
      EXPECT_EQ(header(answer, "Content-Type"),
                r.demo && request.target == "/" ? "text/html" : "image/png");
    } else {
      // Each failure carries the host's standard page for its status, so the rows need not repeat
      // the body.
      EXPECT_EQ(answer.body, host_page(r.status).body);
    }
  }
}

TEST(RequestPolicy, TrustsTheProxyRangesOnly) {
  const http_server_settings settings = base_settings();
  const request_policy policy(settings);
  EXPECT_TRUE(policy.trusts("10.1.2.3"));
  // The same IPv4 address in its IPv6-mapped form, which a dual-stack socket reports for an IPv4
  // peer, has to fall in the same range.
  EXPECT_TRUE(policy.trusts("::ffff:10.1.2.3"));
  EXPECT_FALSE(policy.trusts("11.0.0.1"));
  EXPECT_FALSE(policy.trusts(""));
  http_server_settings none = settings;
  none.trusted_proxies.clear();
  // Without ranges no peer is trusted, even one trusted above.
  EXPECT_FALSE(request_policy(none).trusts("10.1.2.3"));
}

TEST(RequestPolicyFrame, KeepsTheConnectionOpenOnlyWhenAllAgree) {
  struct row {
    std::string_view method;
    unsigned version;
    bool client_keeps_alive;
    routed_request::kind outcome;
    bool closing;
    bool keep_alive;
    std::string_view connection;
  };
  using kind = routed_request::kind;
  // A connection stays open only if the client asks for it, the outcome is not bad_request and the
  // server is not closing; a 404 alone does not end it. The text is empty where HTTP/1.1 stays
  // open by default, "keep-alive" where HTTP/1.0 has to be told, and "close" whenever the
  // connection ends.
  const row rows[] = {
      {"GET", 11, true, kind::module, false, true, ""},
      {"GET", 10, true, kind::module, false, true, "keep-alive"},
      {"GET", 10, false, kind::module, false, false, "close"},
      {"GET", 11, false, kind::module, false, false, "close"},
      {"GET", 11, true, kind::not_found, false, true, ""},
      {"GET", 11, true, kind::bad_request, false, false, "close"},
      {"GET", 11, true, kind::module, true, false, "close"},
      {"HEAD", 11, true, kind::module, false, true, ""},
      {"HEAD", 10, true, kind::not_found, true, false, "close"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " 1." + std::to_string(r.version % 10) +
                 (r.client_keeps_alive ? " keep-alive" : " close") + " outcome " +
                 std::to_string(static_cast<int>(r.outcome)) + (r.closing ? " closing" : ""));
    routed_request routed;
    routed.outcome = r.outcome;
    // What the connection's previous answer left.
    wire_options wire{.date = "then", .connection = "stale", .with_body = r.method == "HEAD"};
    const request_fields request{
        .method = r.method, .version = r.version, .keep_alive = r.client_keeps_alive};
    EXPECT_EQ(request_policy::frame(request, routed, r.closing, wire), r.keep_alive);
    EXPECT_EQ(wire.connection, r.connection);
    // with_body started out as the opposite of this, so the check passes only if frame sets it.
    EXPECT_EQ(wire.with_body, r.method != "HEAD");
    // The date was set beforehand and has to come through frame unchanged.
    EXPECT_EQ(wire.date, "then");
  }
}

}  // namespace
}  // namespace agn
