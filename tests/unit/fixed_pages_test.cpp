// The default route, the session-close route, and the framework's answers around them.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "text/escaping.h"

#include "launch_pages.h"
#include "site_fixture.h"

namespace agn {
namespace {

using testing::body_text;
using testing::crlf_lines;
using testing::error_page;
using testing::make_request;
using testing::site_fixture;

// The expected close page as UTF-8 text: the accented letter is two bytes here, while the raw body
// carries one, so tests compare it with body_text(answer) and not with answer.body. The BODY tag
// is split over two adjacent literals with no comma between them, which makes them one line of the
// page; a comma there would put a line break inside the tag.
const std::string session_close_page = crlf_lines({
    "<HTML>",
    "  <HEAD>",
    "    <SCRIPT LANGUAGE=\"javascript\">",
    "      function load()",
    "      {",
    "        window.document.forma1.CerrarSesionMenu();",
    "      }",
    "    </SCRIPT>",
    "  <title>Cerrar sesion</title>",
    "  </HEAD>",
    "  ",
    "  <BODY topmargin=0 rightmargin=0 leftmargin=0 bgcolor=\"#C0C0C0\" LANGUAGE=\"JavaScript\" "
    "onLoad=\"load()\">",
    "    <font face=\"Arial\" color=\"000080\">",
    "        <p><br/>Su sesi\xC3\xB3n ha finalizado correctamente.</p>",
    "    </font>",
    "    <OBJECT",
    "      classid=\"clsid:6F2B9D40-83C1-4E57-9A0D-52C7E18B3F64\"",
    "      codebase=\"\"",
    "      width=0%",
    "      height=0%",
    "      name=\"forma1\">",
    "    </OBJECT>",
    "  </BODY>",
    "</HTML>",
});

// Both members are built anew for each test, so what a request leaves behind can reach later
// requests of the same test but not another test.
class FixedPages : public ::testing::Test {
 protected:
  // The INI files are written in the constructor body, after app_ has been built from the
  // environment, so they exist before the first request but not while the application is being
  // constructed.
  FixedPages() : app_(site_.environment(), 1) { site_.write_default_inis(); }
  http_answer get(std::string path_info, std::string query = "") {
    return app_.handle(
        make_request({.path_info = std::move(path_info), .query = std::move(query)}));
  }
  // Must stay declared before app_: members are initialized in declaration order, and app_ is
  // built from site_.environment(). The reverse order at destruction also keeps the site alive
  // until the application is gone.
  site_fixture site_;
  web_application app_;  // one instance, so each request reuses the fields of the one before
};

TEST_F(FixedPages, EveryUnknownPathGetsTheEmptyErrorPage) {
  // Near misses of real routes: a longer path, another number and a trailing slash all fall
  // through to the default route, so a route has to match the whole path. Case is no part of this,
  // since /cerrarsesion is accepted further down.
  for (const std::string path : {"", "/", "/Otra", "/Opcion1/x", "/opcion7", "/CerrarSesion/"}) {
    SCOPED_TRACE(path);
    const http_answer answer = get(path, "x=1");
    // An unknown path is answered as a normal 200 with both error fields empty, not as a 404.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.reason, "OK");
    EXPECT_EQ(body_text(answer), error_page("", ""));
  }
}

TEST_F(FixedPages, TheAnswerDeclaresItsCodePageAndLength) {
  const http_answer answer = get("/Otra");
  // An ASSERT, because the lines below index the headers and would read past the end if one were
  // absent.
  ASSERT_EQ(answer.headers.size(), 2u);
  EXPECT_EQ(answer.headers[0], (std::pair<std::string, std::string>{
                                   "Content-Type", "text/html; charset=windows-1252"}));
  EXPECT_EQ(answer.headers[1].first, "Content-Length");
  // The length counts the bytes of the converted body. Taken from UTF-8 text it would be too large
  // for a page with accented letters.
  EXPECT_EQ(answer.headers[1].second, std::to_string(answer.body.size()));
}

TEST_F(FixedPages, ErrorRouteEmptiesWhatAFailedLaunchLeft) {
  // Three items are too few for a launch, so this request fails and fills the error fields. It has
  // to run first and on the same app_, or the check on /Otra would have nothing left over to
  // detect.
  const http_answer failed = get("/Opcion2", "a&b&c");
  EXPECT_EQ(
      body_text(failed),
      error_page("PELVOR",
                 "N\xC3\xBAmero de par\xC3\xA1metros no v\xC3\xA1lidos. Actualice AGnMenus -- "
                 "a,b,c"));
  EXPECT_EQ(body_text(get("/Otra", "x=1")), error_page("", ""));
}

TEST_F(FixedPages, ErrorTextIsWrittenAsPlainText) {
  // The & splits the query before the escapes are decoded, giving the items A<b> and x, which the
  // message joins with a comma as A<b>,x.
  const http_answer answer = get("/Opcion1", "A%3Cb%3E&x");
  EXPECT_EQ(
      body_text(answer),
      error_page("ARDENO-ERP",
                 "N\xC3\xBAmero de par\xC3\xA1metros no v\xC3\xA1lidos. Actualice AGnMenus -- "
                 "A<b>,x"));
  // error_page() takes the plain text and escapes it itself, so the comparison above would not
  // show which form goes out. This pins the escaped form in the page.
  EXPECT_NE(body_text(answer).find("AGnMenus -- A&lt;b&gt;,x\r\n"), std::string::npos);
}

TEST_F(FixedPages, SessionCloseIsTheSameOnEveryRequest) {
  // The spellings show that the route ignores case, and the last pair that a query does not change
  // the page.
  for (const auto& [path, query] : {std::pair{"/CerrarSesion", ""}, std::pair{"/cerrarsesion", ""},
                                    std::pair{"/CERRARSESION", "a=1&b"}}) {
    const http_answer answer = get(path, query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(body_text(answer), session_close_page);
  }
  // The accented letter goes out as one windows-1252 byte.
  EXPECT_NE(get("/CerrarSesion").body.find("Su sesi\xF3n"), std::string::npos);
}

TEST(Framework, ARequestBeyondThePoolIsRefusedBeforeAnyHandler) {
  site_fixture site;
  // With a pool of zero no request can get an instance, so even /Otra, which otherwise answers
  // 200, ends in the 500 page.
  web_application app(site.environment(), 0);
  const http_answer answer = app.handle(make_request({.path_info = "/Otra"}));
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(body_text(answer).find(
                "Maximum number of concurrent connections exceeded.  Please try again later"),
            std::string::npos);
}

// A host that sends from inside the request (ISAPI) keeps its instance until the answer has
// gone: a request arriving meanwhile finds the pool full; once sent, the instance is free.
TEST(Framework, AnAnswerBeingSentKeepsItsInstance) {
  site_fixture site;
  web_application app(site.environment(), 1);
  int calls = 0;
  http_answer meanwhile;
  app.handle(make_request({.path_info = "/CerrarSesion"}), [&](const http_answer& answer) {
    ++calls;
    EXPECT_EQ(answer.status, 200);
    // Runs inside the sender, while the outer request still holds the single instance. The answer
    // is stored and checked after the outer call has returned.
    meanwhile = app.handle(make_request({.path_info = "/CerrarSesion"}));
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(meanwhile.status, 500);
  EXPECT_NE(body_text(meanwhile).find("Maximum number of concurrent connections exceeded."),
            std::string::npos);
  // The same request now succeeds, which shows the instance went back to the pool after sending.
  EXPECT_EQ(app.handle(make_request({.path_info = "/CerrarSesion"})).status, 200);

  // A sender that throws is called once, and nothing escapes.
  calls = 0;
  static_assert(noexcept(app.handle(std::declval<const request_data&>(),
                                    std::declval<const web_application::answer_sink&>())));
  app.handle(make_request({.path_info = "/Otra"}), [&](const http_answer&) {
    ++calls;
    throw std::runtime_error("client gone");
  });
  EXPECT_EQ(calls, 1);
  // With a pool of one, an instance lost to the throwing sender would make this a 500.
  EXPECT_EQ(app.handle(make_request({.path_info = "/CerrarSesion"})).status, 200);
}

// handle() is the boundary that an ISAPI call crosses: nothing thrown below it escapes, even
// when the code page itself fails while the request is read or the 500 page is written.
class failing_code_page final : public code_page {
 public:
  explicit failing_code_page(bool narrow_fails) : narrow_fails_(narrow_fails) {}
  const std::string& name() const override { return name_; }
  std::string widen(std::string_view) const override { throw std::runtime_error("widen broke"); }
  std::string narrow(std::string_view text) const override {
    if (narrow_fails_) throw std::bad_alloc();
    return std::string(text);
  }

 private:
  bool narrow_fails_;
  std::string name_ = "broken";
};

TEST(Framework, AFailureOutsideAnyHandlerIsTheStatus500Page) {
  static_assert(
      noexcept(std::declval<web_application&>().handle(std::declval<const request_data&>())));
  site_fixture site;
  for (const bool narrow_fails : {false, true}) {
    SCOPED_TRACE(narrow_fails ? "the 500 page cannot be converted" : "the request cannot be read");
    host_environment env = site.environment();
    // Replaced before the application is built, since the environment is handed over in its
    // constructor.
    env.ansi = std::make_shared<failing_code_page>(narrow_fails);
    web_application app(env);
    const http_answer answer = app.handle(make_request({.path_info = "/Opcion1", .query = "a"}));
    EXPECT_EQ(answer.status, 500);
    EXPECT_NE(answer.body.find("Internal Application Error"), std::string::npos);
    // When narrow() works, the page carries the exception's message. When it throws too, the title
    // checked above must still arrive, but without the message.
    EXPECT_EQ(answer.body.find("widen broke") != std::string::npos, !narrow_fails);
  }
}

}  // namespace
}  // namespace agn
