// The HTTP request front: framing, limits and the smuggling forms, fed whole and a byte at a
// time, as the server's reads would bring them.
#include "hosts/http/request_front.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "front_feeding.h"

namespace agn {
namespace {

using state = request_front::state;
using testing::expect_at_every_feeding;
using testing::feeding_row;

// Request line, fields and body, in bytes: small enough that short strings outgrow them. A row
// meant to test something else has to stay inside them, or it may be refused with 414, 431 or 413
// instead.
constexpr front_limits small_limits{64, 128, 32};

// Each field must bring its own line end; the one added after fields closes the header. Neither
// length nor coding is added, so the body is framed only by what fields says.
std::string post(std::string_view fields, std::string_view body) {
  return "POST /x HTTP/1.1\r\nHost: h\r\n" + std::string(fields) + "\r\n" + std::string(body);
}

TEST(RequestFront, FramesRequestsAndRefusesWhatTwoParsersCouldReadApart) {
  const std::string get = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
  // In a complete row the last number is what must stay unread: where get follows the request, its
  // get.size() bytes belong to the next one. A transfer coding is taken only if chunked comes
  // last, once, in HTTP/1.1 and with no Content-Length before or after it. Chunk sizes are plain
  // hex digits, so a sign or a 0x prefix fails, and so does 2^80, which fits no 64-bit number. The
  // six-byte body shows that the line-end checks stop with the header.
  const feeding_row rows[] = {
      {"a GET", get, state::complete, 0, 0},
      {"pipelined: the second stays", get + get, state::complete, 0, get.size()},
      {"Content-Length body", post("Content-Length: 5\r\n", "hello") + get, state::complete, 0,
       get.size()},
      {"chunked body", post("Transfer-Encoding: chunked\r\n", chunks) + get, state::complete, 0,
       get.size()},
      {"only the last chunk", post("Transfer-Encoding: chunked\r\n", "0\r\n\r\n") + get,
       state::complete, 0, get.size()},
      {"chunked last", post("Transfer-Encoding: gzip, chunked\r\n", chunks), state::complete, 0, 0},
      {"chunked last over two fields",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunks), state::complete,
       0, 0},
      {"chunked in other letter case", post("Transfer-Encoding: ChUnKeD\r\n", chunks),
       state::complete, 0, 0},
      {"identity", post("Transfer-Encoding: identity\r\n", "") + get, state::refused, 400, 0},
      {"gzip", post("Transfer-Encoding: gzip\r\n", "") + get, state::refused, 400, 0},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n", "") + get, state::refused, 400, 0},
      {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n", chunks),
       state::refused, 400, 0},
      {"chunked then identity fields",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", chunks),
       state::refused, 400, 0},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n", chunks), state::refused,
       400, 0},
      {"empty", post("Transfer-Encoding: \r\n", "") + get, state::refused, 400, 0},
      {"only commas", post("Transfer-Encoding: , ,\r\n", "") + get, state::refused, 400, 0},
      {"with Content-Length after",
       post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", chunks), state::refused, 400, 0},
      {"with Content-Length before",
       post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", chunks), state::refused, 400, 0},
      {"identity with Content-Length",
       post("Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello"), state::refused, 400,
       0},
      {"in HTTP/1.0", "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
       state::refused, 400, 0},
      {"chunk size ZZ", post("Transfer-Encoding: chunked\r\n", "ZZ\r\nhello\r\n0\r\n\r\n"),
       state::refused, 400, 0},
      {"chunk size -1", post("Transfer-Encoding: chunked\r\n", "-1\r\nhello\r\n0\r\n\r\n"),
       state::refused, 400, 0},
      {"chunk size 0x5", post("Transfer-Encoding: chunked\r\n", "0x5\r\nhello\r\n0\r\n\r\n"),
       state::refused, 400, 0},
      {"chunk size 2^80",
       post("Transfer-Encoding: chunked\r\n", "100000000000000000000\r\nhello\r\n0\r\n\r\n"),
       state::refused, 400, 0},
      {"chunk longer than its size",
       post("Transfer-Encoding: chunked\r\n", "5\r\nhello, world\r\n0\r\n\r\n"), state::refused,
       400, 0},
      {"chunk-size line without end",
       post("Transfer-Encoding: chunked\r\n", "5;" + std::string(5000, 'e')), state::refused, 400,
       0},
      {"no Host in HTTP/1.1", "GET /x HTTP/1.1\r\n\r\n", state::refused, 400, 0},
      {"no Host in HTTP/1.0", "GET /x HTTP/1.0\r\n\r\n", state::complete, 0, 0},
      {"two Hosts", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", state::refused, 400, 0},
      {"bad version", "GET /x HTTQ/1.1\r\nHost: h\r\n\r\n", state::refused, 400, 0},
      {"two Content-Lengths that differ", post("Content-Length: 1\r\nContent-Length: 2\r\n", "ab"),
       state::refused, 400, 0},
      {"a folded Transfer-Encoding", post("Transfer-Encoding: gzip\r\n , chunked\r\n", chunks),
       state::refused, 400, 0},
      {"a field folded with a tab", "GET /x HTTP/1.1\r\nHost: h\r\nX-A: a\r\n\tb\r\n\r\n",
       state::refused, 400, 0},
      {"a blank before the first field", "GET /x HTTP/1.1\r\n Host: h\r\n\r\n", state::refused, 400,
       0},
      {"bare CR line ends", "GET /x HTTP/1.1\rHost: x\r\r", state::refused, 400, 0},
      {"a bare CR in a field", "GET /x HTTP/1.1\r\nHost: h\r\nX-A: a\rb\r\n\r\n", state::refused,
       400, 0},
      {"bare LF line ends", "GET /x HTTP/1.1\nHost: h\n\n", state::refused, 400, 0},
      {"a CR before the request line's LF only", "GET /x HTTP/1.1\r\r\nHost: h\r\n\r\n",
       state::refused, 400, 0},
      {"a body may hold bare CRs, LFs and blanks", post("Content-Length: 6\r\n", " a\rb\n ") + get,
       state::complete, 0, get.size()},
      {"a raw 0xFF in the target", "GET /x\xff HTTP/1.1\r\nHost: h\r\n\r\n", state::refused, 400,
       0},
      {"a raw 0x80 in the query", "GET /x?a=\x80 HTTP/1.1\r\nHost: h\r\n\r\n", state::refused, 400,
       0},
      {"a DEL in the target", "GET /x\x7f HTTP/1.1\r\nHost: h\r\n\r\n", state::refused, 400, 0},
      {"an escaped byte in the target", "GET /x%FF HTTP/1.1\r\nHost: h\r\n\r\n" + get,
       state::complete, 0, get.size()},
      {"CONNECT to a path", "CONNECT /x HTTP/1.1\r\nHost: h\r\n\r\n", state::refused, 400, 0},
      {"CONNECT to an authority", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", state::refused,
       400, 0},
  };
  // The verdict has to be the same wherever the input is cut, even between a CR and its LF, so no
  // row may depend on how much arrives at once.
  expect_at_every_feeding(rows, small_limits);
}

// Codings the parser stops reading at (a parameter, a quoted string, a stray character): a
// list that ends in "chunked" to the eye but that the parser does not frame as chunked would
// let the body be read as the next request. Each is refused before its body is read.
TEST(RequestFront, TakesATransferEncodingOnlyWhenTheParserFramesItAsChunked) {
  struct row {
    std::string value;
    int refusal;  // 0: taken, framed as chunked
  };
  // 501 answers a well-formed coding with a parameter; 400 answers what is malformed, such as a
  // parameter without a name or value, an open quote or a stray character. Chunked itself takes no
  // parameter, so "chunked;a=b" is a 400 as well. Empty list elements and blanks around a comma do
  // not matter, so "gzip,, chunked" is taken. A comma inside quotes does not divide the list.
  const row rows[] = {
      {"gzip;q=1, chunked", 501},
      {"x-custom;a=b, chunked", 501},
      {"gzip;q=\"1, chunked\", chunked", 501},
      {"gzip ;q=1 , chunked", 501},
      {"gzip x, chunked", 400},
      {"@, chunked", 400},
      {"\"gzip\", chunked", 400},
      {"gzip\x80, chunked", 400},
      {"\xff, chunked", 400},
      {"gzip;, chunked", 400},
      {"gzip;q, chunked", 400},
      {"gzip;q=\"1, chunked", 400},
      {"chunked;a=b", 400},
      {"gzip, chunked;", 400},
      {"gzip/1, chunked", 400},
      {"gzip,, chunked", 0},
      {"gzip , chunked ", 0},
  };
  // These 35 bytes follow the chunked body, and a taken row must leave exactly them unread.
  // Reading the body wrongly would change that number.
  const std::string chunk_line_as_request = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<feeding_row> fed;
  for (const row& r : rows) {
    // The body, read as a body, is one chunk; read as the next request, a GET.
    const std::string body = "3\r\nabc\r\n0\r\n\r\n" + chunk_line_as_request;
    fed.push_back({r.value, post("Transfer-Encoding: " + r.value + "\r\n", body),
                   r.refusal == 0 ? state::complete : state::refused, r.refusal,
                   chunk_line_as_request.size()});
  }
  expect_at_every_feeding(fed, small_limits);
}

// The Host must be a name, an IPv4 address or a bracketed IP literal, with at most one port of
// digits, which may be empty. Commas are allowed in a name, so "h, evil" fails for its blank. A
// minor version above 1 is read as 1.1, another major version gets 505, and "HTTP/1.10" is
// malformed because the minor version is one digit. One line end before the request line is
// skipped, two are refused.
TEST(RequestFront, ChecksTheHostAndTheRequestLinesVersion) {
  // The text goes in unchanged, so a row can carry a malformed host.
  const auto with_host = [](std::string_view host) {
    return "GET /x HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
  };
  // A request taken leaves no byte; its version is the one the module sees.
  const feeding_row rows[] = {
      {"a name and port", with_host("ardeno.example:9080"), state::complete, 0, 0, 11},
      {"IPv4", with_host("127.0.0.1"), state::complete, 0, 0, 11},
      {"IPv6 and port", with_host("[::1]:8080"), state::complete, 0, 0, 11},
      {"IPvFuture", with_host("[v7.a:b]"), state::complete, 0, 0, 11},
      {"escapes and sub-delims", with_host("a%41!$&'()*+,;=b"), state::complete, 0, 0, 11},
      {"empty port", with_host("h:"), state::complete, 0, 0, 11},
      {"empty", with_host(""), state::complete, 0, 0, 11},
      {"a blank inside", with_host("h h"), state::refused, 400},
      {"user info", with_host("u@h"), state::refused, 400},
      {"a port of letters", with_host("h:x"), state::refused, 400},
      {"two ports", with_host("h:80:80"), state::refused, 400},
      {"a list", with_host("h, evil"), state::refused, 400},
      {"a path", with_host("h/x"), state::refused, 400},
      {"a path and query", with_host("evil.example/x?y"), state::refused, 400},
      {"a bad escape", with_host("h%4"), state::refused, 400},
      {"unclosed bracket", with_host("[::1"), state::refused, 400},
      {"IPv6 with zone", with_host("[fe80::1%eth0]"), state::refused, 400},
      {"IPv6 unbracketed", with_host("::1"), state::refused, 400},
      {"not IPv6 in brackets", with_host("[h]"), state::refused, 400},
      {"byte past ASCII", with_host("h\xc3\xa9"), state::refused, 400},
      {"folded", "GET /x HTTP/1.1\r\nHost: h\r\n x\r\n\r\n", state::refused, 400},
      {"one empty line first", "\r\n" + with_host("h"), state::complete, 0, 0, 11},
      {"one bare line end first", "\n" + with_host("h"), state::complete, 0, 0, 11},
      {"two empty lines first", "\r\n\r\n" + with_host("h"), state::refused, 400},
      {"HTTP/1.2 as 1.1", "GET /x HTTP/1.2\r\nHost: h\r\n\r\n", state::complete, 0, 0, 11},
      {"HTTP/1.9 as 1.1", "GET /x HTTP/1.9\r\nHost: h\r\n\r\n", state::complete, 0, 0, 11},
      {"HTTP/1.0", "GET /x HTTP/1.0\r\n\r\n", state::complete, 0, 0, 10},
      {"HTTP/2.0", "GET /x HTTP/2.0\r\nHost: h\r\n\r\n", state::refused, 505},
      {"HTTP/3.0", "GET /x HTTP/3.0\r\nHost: h\r\n\r\n", state::refused, 505},
      {"HTTP/0.9", "GET /x HTTP/0.9\r\n\r\n", state::refused, 505},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", state::refused, 505},
      {"HTTP/1.10", "GET /x HTTP/1.10\r\nHost: h\r\n\r\n", state::refused, 400},
  };
  // The trailing 11 or 10 is the version as major times ten plus minor; refused rows leave it out,
  // as their request goes no further.
  expect_at_every_feeding(rows, small_limits);
}

// The request line counts without its line end: "GET /", fifty letters and " HTTP/1.1" are 5 + 50
// + 9 = 64, the limit. The status depends on where the overrun happens, not on the total, so an
// endless first line stays a 414 even when it also passes the fields limit. A declared length of
// 33 is refused before a body byte arrives; the chunked row reaches the same size with hex 21.
TEST(RequestFront, RefusesWhatOutgrowsItsLimitWithTheStatusOfThePartToBlame) {
  const std::string host = "Host: h\r\n";
  // A field takes nine bytes more than its value: seven for the name, colon and blank, two for the
  // line end. With the nine of the Host line, field(110) makes 9 + 119 = 128, exactly the limit,
  // so line ends count and the blank line that closes the header does not. Three field(40) make 9
  // + 147 = 156 and are refused together, though each alone would fit.
  auto field = [](std::size_t value_size) {
    return "X-Pad: " + std::string(value_size, 'p') + "\r\n";
  };
  // Limits: request line 64, fields 128, body 32.
  const feeding_row rows[] = {
      {"request line at its limit",
       "GET /" + std::string(50, 'a') + " HTTP/1.1\r\n" + host + "\r\n", state::complete, 0},
      {"request line past its limit",
       "GET /" + std::string(60, 'a') + " HTTP/1.1\r\n" + host + "\r\n", state::refused, 414},
      {"request line without end", "GET /" + std::string(200, 'a'), state::refused, 414},
      {"request line far past every limit", "GET /" + std::string(400, 'a') + " HTTP/1.1\r\n",
       state::refused, 414},
      {"fields at their limit", "GET /x HTTP/1.1\r\n" + host + field(110) + "\r\n", state::complete,
       0},
      {"one field past the fields limit", "GET /x HTTP/1.1\r\n" + host + field(130) + "\r\n",
       state::refused, 431},
      {"one field far past every limit, unfinished", "GET /x HTTP/1.1\r\n" + host + field(400),
       state::refused, 431},
      {"many fields", "GET /x HTTP/1.1\r\n" + host + field(40) + field(40) + field(40) + "\r\n",
       state::refused, 431},
      {"body at its limit", post("Content-Length: 32\r\n", std::string(32, 'b')), state::complete,
       0},
      {"declared body past its limit", post("Content-Length: 33\r\n", ""), state::refused, 413},
      {"chunked body past its limit",
       post("Transfer-Encoding: chunked\r\n", "21\r\n" + std::string(33, 'b') + "\r\n0\r\n\r\n"),
       state::refused, 413},
  };
  expect_at_every_feeding(rows, small_limits);
}

TEST(RequestFront, RestartsForTheNextRequestAndTellsWhatItRead) {
  // One front reads four requests in turn, so anything a restart fails to clear would show in the
  // next.
  request_front front(small_limits);
  const std::string first =
      "PUT /a?b HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  EXPECT_EQ(front.request_line(), "");
  // feed returns how many bytes it took. The header is complete here but two body bytes are still
  // owed, so the state moves to body.
  EXPECT_EQ(front.feed(first), first.size());
  EXPECT_EQ(front.current(), state::body);
  EXPECT_EQ(front.request_line(), "PUT /a?b HTTP/1.0");
  EXPECT_FALSE(front.expects_continue());  // HTTP/1.0 knows no 100 Continue
  EXPECT_EQ(front.feed("ok"), 2u);
  EXPECT_EQ(front.current(), state::complete);

  front.restart();
  EXPECT_EQ(front.current(), state::header);
  EXPECT_FALSE(front.has_header());
  // The same Expect field counts in HTTP/1.1, and its value is matched in any letter case.
  const std::string second =
      "POST /c HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n";
  EXPECT_EQ(front.feed(second), second.size());
  EXPECT_TRUE(front.expects_continue());
  EXPECT_EQ(front.request().target(), "/c");

  // A trailer cannot add a field that the header's checks never saw.
  front.restart();
  // The restart above comes while the second request still owes its one body byte: a request may
  // be dropped halfway.
  const std::string trailed =
      "POST /t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1\r\nz\r\n0\r\nHost: evil\r\nX-Forwarded-Host: evil\r\n\r\n";
  // The trailer's bytes are taken like the rest, but its fields are dropped: Host keeps its one
  // value and X-Forwarded-Host does not appear.
  EXPECT_EQ(front.feed(trailed), trailed.size());
  ASSERT_EQ(front.current(), state::complete);
  EXPECT_EQ(front.request().count("Host"), 1u);
  EXPECT_EQ(front.request()["Host"], "h");
  EXPECT_EQ(front.request().count("X-Forwarded-Host"), 0u);

  // The header outlives the bytes it came in: the server reads the body into the same buffer.
  front.restart();
  std::string header = "POST /k?q HTTP/1.1\r\nHost: h:8\r\nReferer: r\r\nContent-Length: 1\r\n\r\n";
  EXPECT_EQ(front.feed(header), header.size());
  // Overwrites the bytes just fed. If the front kept views into them rather than its own copy, the
  // checks below would read x's.
  std::fill(header.begin(), header.end(), 'x');
  EXPECT_EQ(front.feed("z"), 1u);
  ASSERT_EQ(front.current(), state::complete);
  EXPECT_EQ(front.request().method_string(), "POST");
  EXPECT_EQ(front.request().target(), "/k?q");
  EXPECT_EQ(front.request()[boost::beast::http::field::host], "h:8");
  EXPECT_EQ(front.request()["referer"], "r");
  EXPECT_EQ(front.request_line(), "POST /k?q HTTP/1.1");

  // A header larger than the front's own block goes on in blocks from the heap, intact.
  request_front roomy(front_limits{});
  const std::string value(1500, 'v');
  // Three values of 1500 bytes make a header of over 4500. Each ends in a letter of its own and
  // Host stands between them, so a field joined to the wrong block would not compare equal.
  const std::string large = "GET /l HTTP/1.1\r\nX-A: " + value + "a\r\nHost: h\r\nX-B: " + value +
                            "b\r\nX-C: " + value + "c\r\n\r\n";
  EXPECT_EQ(roomy.feed(large), large.size());
  ASSERT_EQ(roomy.current(), state::complete);
  EXPECT_EQ(roomy.request()["X-A"], value + "a");
  EXPECT_EQ(roomy.request()["Host"], "h");
  EXPECT_EQ(roomy.request()["X-B"], value + "b");
  EXPECT_EQ(roomy.request()["X-C"], value + "c");
}

TEST(RequestFront, KeepAliveIsWhatTheVersionAndEveryConnectionFieldAsk) {
  struct row {
    std::string_view request;
    bool keep_alive;
  };
  // HTTP/1.1 stays open unless a Connection field says close, anywhere in a list or in a second
  // field; HTTP/1.0 closes unless one says keep-alive. Letter case does not matter.
  const row rows[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: te, close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: te\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", true},  // read as 1.1
  };
  // The front is shared by the rows, so restart comes before each one; before the first it also
  // has to work on a front that has read nothing.
  request_front front(front_limits{});
  for (const row& r : rows) {
    SCOPED_TRACE(r.request);
    front.restart();
    EXPECT_EQ(front.feed(r.request), r.request.size());
    ASSERT_EQ(front.current(), state::complete);
    EXPECT_EQ(front.request().keep_alive(), r.keep_alive);
  }
}

}  // namespace
}  // namespace agn
