// The one writer of an answer's head under the HTTP, CGI and ISAPI hosts, and the host's own
// small pages: hostile header text from the module is run through all three wires.
#include "hosts/common/answer_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "hosts/common/cgi_mapping.h"
#include "hosts/isapi/isapi_request.h"
#include "platform/ascii.h"

namespace agn {
namespace {

// A wire's head from its status line through the empty line, with the status after prefix.
struct wire {
  const char* name;
  // Gives the head alone: the test's answers carry a body, and the check that the text ends in an
  // empty line fails if any of it follows.
  std::function<std::string(const http_answer&)> head;
  // What the wire writes before the status number: "HTTP/1.1 302 Found", "Status: 302 Found", or
  // for ISAPI the bare "302 Found".
  std::string_view prefix;
  // True where the wire writes a Content-Length itself when the module gave none; a length from
  // the module must then stand alone, not be joined by a second.
  bool adds_length;
  bool adds_server;
  // True for CGI, whose status travels as a header line, so a Status field from the module would
  // be a second status.
  bool drops_status_header;
};

const std::vector<wire>& wires() {
  static const std::vector<wire> all = {
      {"HTTP",
       [](const http_answer& a) {
         wire_options head_only;
         head_only.with_body = false;
         return answer_bytes(a, head_only);
       },
       "HTTP/1.1 ", true, true, false},
      {"CGI", [](const http_answer& a) { return cgi_answer_bytes(a, false); }, "Status: ", true,
       false, true},
      {"ISAPI",
       [](const http_answer& a) {
         // ISAPI hands over status and headers apart; joining them with CR LF gives the same shape
         // as the other two, so one set of checks serves all three.
         const isapi_head head = isapi_head_of(a);
         return head.status + "\r\n" + head.headers;
       },
       "", false, false, false},
  };
  return all;
}

// Splits at CR LF only, so a lone CR or LF stays inside its line where the caller can find it.
// "A\r\nB\r\n" gives "A", "B" and "", and an empty head gives one empty line, so front() and
// back() can be called on any result.
std::vector<std::string> lines_of(std::string_view head) {
  std::vector<std::string> lines;
  for (std::size_t end; (end = head.find("\r\n")) != std::string_view::npos;) {
    lines.emplace_back(head.substr(0, end));
    head.remove_prefix(end + 2);
  }
  lines.emplace_back(head);  // what follows the last CR LF: nothing in a sound head
  return lines;
}

// Counts the header lines with this name in any letter case. The colon must come right after the
// name, so "X-Content-Length: 1" does not count as Content-Length; the size test comes first
// because it keeps line[name.size()] in range.
std::size_t count_named(const std::vector<std::string>& lines, std::string_view name) {
  std::size_t count = 0;
  for (const std::string& line : lines) {
    if (line.size() > name.size() && line[name.size()] == ':' &&
        ascii_iequals(std::string_view(line).substr(0, name.size()), name)) {
      ++count;
    }
  }
  return count;
}

TEST(AnswerWriter, HostileHeaderTextCannotSplitOrDoubleAHeaderOnAnyWire) {
  struct row {
    const char* what;
    std::string reason;
    std::string name;
    std::string value;
    std::string line;  // the header's line as every wire writes it
    bool is_status = false;
  };
  // Strings holding a NUL are given their length, since building from a plain literal would stop
  // at the NUL. The "3" is a literal of its own because "\03" would read as one octal escape.
  const row rows[] = {
      {"CR LF in a value starts no header", "Found", "Location", "/x\r\nSet-Cookie: a=b",
       "Location: /xSet-Cookie: a=b"},
      {"an empty line in a value ends no head", "Found", "X-A", "a\r\n\r\n<body>", "X-A: a<body>"},
      {"a lone LF or CR, and NUL", "Found", "X-\rB",
       std::string("1\n2\0"
                   "3",
                   5),
       "X-B: 123"},
      {"a name that reads Content-Length once cleaned", "Found", "Content-\r\nLength", "0",
       "Content-Length: 0"},
      {"a name that reads Server once cleaned", "Found", std::string("Ser\0ver", 7), "x",
       "Server: x"},
      {"a name that reads Status once cleaned", "Found", "Sta\ntus", "200 OK", "Status: 200 OK",
       true},
      {"a name that reads X-Content-Type-Options once cleaned", "Found", "X-Content-\nType-Options",
       "nosniff", "X-Content-Type-Options: nosniff"},
      {"CR LF in the reason", "Fo\r\nund", "X-C", "1", "X-C: 1"},
      {"CR, LF and NUL past the first eight bytes of a long value", "Found", "Location",
       std::string("http://srv:8080/ardenocgi\r\nX-Injected: 1\0/AGnGener.dll/opcion?a\n", 64),
       "Location: http://srv:8080/ardenocgiX-Injected: 1/AGnGener.dll/opcion?a"},
  };
  for (const row& r : rows) {
    http_answer answer;
    answer.status = 302;
    answer.reason = r.reason;
    answer.headers = {{r.name, r.value}};
    answer.body = "12345";
    for (const wire& w : wires()) {
      SCOPED_TRACE(std::string(r.what) + " on " + w.name);
      const std::string head = w.head(answer);
      ASSERT_TRUE(head.ends_with("\r\n\r\n")) << head;
      // Drops the empty line's CR LF but keeps the one ending the last header, so the split
      // finishes with exactly one empty piece.
      const std::vector<std::string> lines = lines_of(head.substr(0, head.size() - 2));
      ASSERT_EQ(lines.back(), "") << "bytes after the last line end";
      for (const std::string& line : lines) {
        // The explicit length 3 puts NUL in the searched set; without it only CR and LF would be
        // looked for.
        EXPECT_EQ(line.find_first_of(std::string_view("\r\n\0", 3)), std::string::npos) << line;
      }
      EXPECT_EQ(lines.front(), std::string(w.prefix) + "302 Found");
      const bool kept = !(r.is_status && w.drops_status_header);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), r.line), kept ? 1 : 0);
      // The condition groups as (adds_length or the row's own length) ? 1 : 0. For the row with
      // "Content-Length: 0", HTTP must still show one length, the module's 0, although the body
      // has 5 bytes; ISAPI shows one there and none in the other rows.
      EXPECT_EQ(count_named(lines, "Content-Length"),
                w.adds_length || r.line.starts_with("Content-") ? 1u : 0u);
      EXPECT_EQ(count_named(lines, "Server"),
                w.adds_server || r.line.starts_with("Server") ? 1u : 0u);
      EXPECT_EQ(count_named(lines, "X-Content-Type-Options"), 1u);  // on every wire, once
      // CGI's first line is its status; no second one may follow it.
      if (w.drops_status_header) {
        // The one counted is the first line itself, "Status: 302 Found".
        EXPECT_EQ(count_named(lines, "Status"), 1u);
      }
    }
  }
}

TEST(AnswerWriter, TheHostsOwnPagesComeFromOneStatusTable) {
  const http_answer not_found = host_page(404);
  // Default options, so the expected head has no Date or Connection line. The 141 bytes include
  // the CR LF after </HTML>.
  EXPECT_EQ(answer_bytes(not_found, {}),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 141\r\n"
            "Server: agngener\r\nX-Content-Type-Options: nosniff\r\n\r\n<HTML><HEAD><TITLE>404 Not "
            "Found</TITLE></HEAD><BODY><H1>"
            "Not Found</H1><P>The requested URL was not found on this server.</P></BODY></HTML>"
            "\r\n");
  struct row {
    int status;
    std::string_view reason;
    std::string_view message;
  };
  // The last row shows the fallback: 499 keeps its number but takes the reason "Bad Request" and
  // the general refusal message.
  const row rows[] = {
      {400, "Bad Request", "The request could not be understood by the server."},
      {413, "Content Too Large", "The request was refused."},
      {414, "URI Too Long", "The request was refused."},
      {431, "Request Header Fields Too Large", "The request was refused."},
      {499, "Bad Request", "The request was refused."},  // outside the table
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.status);
    const http_answer page = host_page(r.status);
    EXPECT_EQ(page.status, r.status);
    EXPECT_EQ(page.reason, r.reason);
    const std::string title = std::to_string(r.status) + " " + std::string(r.reason);
    EXPECT_TRUE(page.body.starts_with("<HTML><HEAD><TITLE>" + title + "</TITLE>")) << page.body;
    EXPECT_NE(page.body.find("<P>" + std::string(r.message) + "</P>"), std::string::npos);
    // Stops the test before headers[1] is read if the page has fewer fields; the length must be
    // the second.
    ASSERT_EQ(page.headers.size(), 2u);
    EXPECT_EQ(page.headers[1].second, std::to_string(page.body.size()));
  }
}

// A connection's heads are remade only when the answer differs: each one must still be the
// bytes that the one head writer gives for that answer, whatever came before it.
TEST(AnswerWriter, AConnectionsHeadsAreEachTheWritersBytesWhateverCameBefore) {
  auto answer = [](int status, std::string reason, std::string type, std::string body) {
    http_answer a;
    a.status = status;
    a.reason = std::move(reason);
    a.headers = {{"Content-Type", std::move(type)}};
    a.body = std::move(body);
    return a;
  };
  // The dates differ by one second and have the same length, so a writer that compared only sizes
  // would send a stale one.
  const wire_options kept{.date = "Sat, 26 Dec 2026 06:00:00 GMT", .connection = ""};
  const wire_options later{.date = "Sat, 26 Dec 2026 06:00:01 GMT", .connection = "keep-alive"};
  const wire_options closing{.date = "Sat, 26 Dec 2026 06:00:01 GMT", .connection = "close"};
  http_answer with_length = answer(200, "OK", "text/html", "abc");
  with_length.headers.emplace_back("Content-Length", "3");
  http_answer hostile = answer(200, "OK", "text/html", "abc");
  hostile.headers.emplace_back("X-A\r\nContent-Length", "9");
  struct step {
    const char* what;
    http_answer answer;
    wire_options wire;
  };
  // The order matters, as each step is judged against the head left by the one before. "text/html"
  // and "text/xml_" are both 9 characters, so only their content tells them apart, and "abc" to
  // "abcd" moves the length from 3 to 4.
  const step steps[] = {
      {"first", answer(200, "OK", "text/html", "abc"), kept},
      {"the same again", answer(200, "OK", "text/html", "abc"), kept},
      {"a new date and connection", answer(200, "OK", "text/html", "abc"), later},
      {"a body of another size", answer(200, "OK", "text/html", "abcd"), kept},
      {"a header value of the same size", answer(200, "OK", "text/xml_", "abcd"), kept},
      {"another reason", answer(200, "Fine", "text/xml_", "abcd"), kept},
      {"another status", answer(404, "Fine", "text/xml_", "abcd"), closing},
      {"the connection alone", answer(404, "Fine", "text/xml_", "abcd"), later},
      {"a header more", with_length, kept},
      {"a header that cleans to Content-Length", hostile, kept},
      {"no date", hostile, {}},
      {"a host page", host_page(400), closing},
      {"back to the first", answer(200, "OK", "text/html", "abc"), kept},
  };
  // One writer for all steps, outside the loop, so that whatever it keeps from one answer can
  // reach the next.
  answer_head_writer writer;
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    // Starts empty at each step because append_answer_head adds to what the string holds.
    std::string expected;
    append_answer_head(expected, s.answer, s.wire);
    EXPECT_EQ(writer.write(s.answer, s.wire), expected);
  }
}

}  // namespace
}  // namespace agn
