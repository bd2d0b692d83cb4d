/*
 * Pins down how a raw query string is split into items, decoded through a code page and reported
 * on failure, and how a web request serves the resulting list and its server variables. The
 * decoder tests run tables of input and expected output directly through the decoder. The later
 * tests go through web_request, which decodes on the first query operation and keeps the outcome,
 * be it a list or a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/web_request.h"
#include "platform/code_page.h"

namespace agn {
namespace {

using items = std::vector<std::string>;

// The page is opened on the first call and lives until the program ends, so a web_request may hold
// on to the reference.
const code_page& ansi() {
  static const auto page = code_page::open("windows-1252");
  return *page;
}

// Turns a decoding failure into text that a table row can compare. A query that decodes gives "(no
// failure)", which matches no row's message, so a missing failure shows as an ordinary mismatch.
std::string decode_failure(std::string_view query) {
  try {
    decode_query(query, ansi());
  } catch (const error& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(QueryDecoding, SplitsIntoItems) {
  struct row {
    std::string query;
    items expected;
  };
  // A separator closes the item before it, and an empty rest after the last one adds nothing:
  // "a&b&" gives two items, "&&" two empty ones. In the row with mixed line ends, the CR after
  // "c&" is skipped and the "&" right behind it closes an empty item.
  const row rows[] = {
      {"", {}},
      {"a", {"a"}},
      {"a&b", {"a", "b"}},
      {"a&&b", {"a", "", "b"}},
      {"a&b&", {"a", "b"}},
      {"&a", {"", "a"}},
      {"&", {""}},
      {"&&", {"", ""}},
      {"a&\r\nb&\nc&\r&d", {"a", "b", "c", "", "d"}},  // leading CR/LF skipped
      {"a\r\nb", {"a\r\nb"}},                          // only at the start of an item
      {"a&\r\n", {"a"}},                               // nothing left: an empty last item
      {"x=\"1&2\"&y", {"x=\"1&2\"", "y"}},             // "&" inside quotes stays
      {"\"a&b\"&\"c\"", {"\"a&b\"", "\"c\""}},
      {"x=\"1&2&y", {"x=\"1&2&y"}},  // open quote runs to the end
      {"%26&b", {"&", "b"}},         // an encoded "&" does not split
      // Items longer than the scans' eight-byte steps, the "&" and quotes anywhere in them.
      {"abcdefghijklmnop&qrstuvwxyz0123456789&ABCDEFG",
       {"abcdefghijklmnop", "qrstuvwxyz0123456789", "ABCDEFG"}},
      {"program=\"Nomina & Payroll\"&company=\"A&B\"&&last",
       {"program=\"Nomina & Payroll\"", "company=\"A&B\"", "", "last"}},
      {"abcdefgh\"ijklmnop&qrst", {"abcdefgh\"ijklmnop&qrst"}},
  };
  for (const row& r : rows) EXPECT_EQ(decode_query(r.query, ansi()), r.expected) << r.query;
}

TEST(QueryDecoding, DecodesEachItemThroughTheCodePage) {
  struct row {
    std::string query;
    std::string item;
  };
  // An escape yields one byte, and the code page then turns that byte into a character: %80
  // becomes the euro sign, and %c3%A9 two characters rather than one UTF-8 letter. The last row
  // gives its length because a string built from the bare literal would end at the NUL.
  const row rows[] = {
      {"Nombre+de%20programa", "Nombre de programa"},
      {"100%%", "100%"},
      {"%%41", "%41"},  // "%%" is consumed before any hex pair
      {"%41%62%7a%5A%c3%A9", "AbzZ\u00C3\u00A9"},
      {"a=b%3Dc", "a=b=c"},
      {"%80", "\u20AC"},
      {"%D1and%FA", "\u00D1and\u00FA"},
      {"Contabilidad+General+de+la+empresa%3A%20ejercicio",
       "Contabilidad General de la empresa: ejercicio"},
      {"abcdefghijklmnopqrstuvwxyz%%", "abcdefghijklmnopqrstuvwxyz%"},
      {"\xF1", "\u00F1"},  // raw 8-bit bytes are widened too
      {"%81%9D", "\u0081\u009D"},
      {"%00x", std::string("\0x", 2)},
  };
  for (const row& r : rows) EXPECT_EQ(decode_query(r.query, ansi()), items{r.item}) << r.query;
}

// Items left as they stand and items decoded side by side, a byte that needs the code page at
// every position of an eight-byte step; a converter of the system's decodes them alike.
TEST(QueryDecoding, PlainAndDecodedItemsKeepTheirPlaces) {
  struct row {
    std::string query;
    items expected;
  };
  const row rows[] = {
      {"plain&a+b&plain2&%41&z", {"plain", "a b", "plain2", "A", "z"}},
      {"abcdefgh\xF1&abcdefghi\xF1j&\xF1"
       "abcdefgh&abcdefg\xF1",
       {"abcdefgh\u00F1", "abcdefghi\u00F1j", "\u00F1abcdefgh", "abcdefg\u00F1"}},
      {"0123456789abcdef+&0123456789abcdef%25&0123456789abcdef",
       {"0123456789abcdef ", "0123456789abcdef%", "0123456789abcdef"}},
      {"x=\"1&2\"&\xE9=\"\xE9\"&last", {"x=\"1&2\"", "\u00E9=\"\u00E9\"", "last"}},
      {"0123456789abcdefghij\xF1&0123456789abcdefghijklmnopq+r",
       {"0123456789abcdefghij\u00F1", "0123456789abcdefghijklmnopq r"}},
  };
  // The same expected text has to hold for both pages, so the rows keep to bytes the two map
  // alike, such as F1 and E9. A byte like 80 would not do: windows-1252 makes it the euro sign,
  // ISO-8859-1 a control character.
  const auto latin1 = code_page::open("ISO-8859-1");
  for (const row& r : rows) {
    EXPECT_EQ(decode_query(r.query, ansi()), r.expected) << r.query;
    EXPECT_EQ(decode_query(r.query, *latin1), r.expected) << r.query;
  }
  query_items kept;  // a second query's items replace the first's
  kept.decode("a+b&\xF1&long-plain-item", ansi());
  kept.decode("c&d%21", ansi());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], "c");
  EXPECT_EQ(kept[1], "d!");
}

TEST(QueryDecoding, FailureMessagesNameThePositionInTheItem) {
  struct row {
    std::string query;
    std::string message;
  };
  // Positions start at 1 and count the item's undecoded characters after any skipped CR/LF: in
  // "a+b%20%2" the first escape takes places 4 to 6, so the failing "%" is at 7. With fewer than
  // two characters left the message is the general one; otherwise the bad escape is quoted back.
  const row rows[] = {
      {"50%ZZ", "Invalid URL encoded character (%ZZ) at position 3"},
      {"50%2", "Error decoding URL style (%XX) encoded string at position 3"},
      {"50%", "Error decoding URL style (%XX) encoded string at position 3"},
      {"%", "Error decoding URL style (%XX) encoded string at position 1"},
      {"%G1", "Invalid URL encoded character (%G1) at position 1"},
      {"%1G", "Invalid URL encoded character (%1G) at position 1"},
      {"%+1", "Invalid URL encoded character (%+1) at position 1"},
      {"ok&x=%zz", "Invalid URL encoded character (%zz) at position 3"},  // counted per item
      {"\r\nab%q", "Error decoding URL style (%XX) encoded string at position 3"},
      {"%%%%%ZZ", "Invalid URL encoded character (%ZZ) at position 5"},  // raw text positions
      {"abcdefghijklmnopqr+s%ZZ", "Invalid URL encoded character (%ZZ) at position 21"},
      {"abcdefghijklmnopqrstuvw%4", "Error decoding URL style (%XX) encoded string at position 24"},
      {"a+b%20%2", "Error decoding URL style (%XX) encoded string at position 7"},
  };
  for (const row& r : rows) EXPECT_EQ(decode_failure(r.query), r.message) << r.query;
}

TEST(QueryDecoding, CommaText) {
  struct row {
    std::string query;  // windows-1252, percent-encoded
    items list;         // what it decodes to
    std::string text;
  };
  // An item is quoted when it holds a blank, a control character, a comma or a quote, and a quote
  // inside is doubled. The lone empty item needs its quotes because the bare text would equal that
  // of an empty list; two empty items are told apart by their comma.
  const row rows[] = {
      {"", {}, ""},
      {"a&b%20c&d&e", {"a", "b c", "d", "e"}, "a,\"b c\",d,e"},
      {"a&&b", {"a", "", "b"}, "a,,b"},
      {"&", {""}, "\"\""},  // a lone empty item is quoted
      {"&&", {"", ""}, ","},
      {"\"a&b\"", {"\"a&b\""}, "\"\"\"a&b\"\"\""},  // the quotes kept by the split, doubled
      {"x,y", {"x,y"}, "\"x,y\""},
      {"say%20%22hi%22", {"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {"q%22q", {"q\"q"}, "\"q\"\"q\""},
      {"tab%09here&%01&%1F", {"tab\there", "\x01", "\x1F"}, "\"tab\there\",\"\x01\",\"\x1F\""},
      {"%F1=%80", {"\u00F1=\u20AC"}, "\u00F1=\u20AC"},  // non-ASCII needs no quotes
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.query);
    request_data data;
    data.query = r.query;
    web_request request(data, ansi());
    ASSERT_EQ(request.query_count(), r.list.size());
    for (std::size_t i = 0; i < r.list.size(); ++i) EXPECT_EQ(request.query_item(i), r.list[i]);
    EXPECT_EQ(request.query_comma_text(), r.text);
  }
}

// The query is set after request has been built on data, so these tests work only because
// web_request reads data at the first query operation. data must stay declared before request,
// since members are initialized in that order.
struct request_fixture {
  request_data data;
  web_request request{data, ansi()};
  explicit request_fixture(std::string query) { data.query = std::move(query); }
};

TEST(WebRequest, ItemsNamesAndValues) {
  request_fixture f("Programa&Pais=Espa%F1a&sWindow=1&PAIS=other&x=&=v&a=b=c");
  web_request& r = f.request;
  ASSERT_EQ(r.query_count(), 7u);
  EXPECT_EQ(r.query_item(1), "Pais=Espa\u00F1a");

  struct name_row {
    std::size_t index;
    std::string name;
  };
  // The name is what stands before the first "=". Item 0, "Programa", has no "=" and item 5, "=v",
  // has nothing before it, so both names are empty.
  for (const name_row& n : {name_row{0, ""}, {1, "Pais"}, {4, "x"}, {5, ""}, {6, "a"}}) {
    EXPECT_EQ(r.query_name(n.index), n.name) << n.index;
  }

  struct value_row {
    std::string name;
    std::string value;
  };
  // An empty name finds "=v" and passes over "Programa", whose name also reads as empty. In
  // "a=b=c" only the first "=" divides, leaving "b=c".
  const value_row values[] = {
      {"pais", "Espa\u00F1a"},  // first match, any case
      {"SWINDOW", "1"},        {"x", ""}, {"", "v"}, {"a", "b=c"},
      {"Programa", ""},  // the item has no "=", so it has no value
      {"missing", ""},
  };
  for (const value_row& v : values) EXPECT_EQ(r.query_value(v.name), v.value) << v.name;
}

TEST(WebRequest, DeleteMovesLaterItemsUp) {
  request_fixture f("a&b&c&d");
  web_request& r = f.request;
  r.query_delete(1);
  // After b is gone the list is a, c, d, so index 2 now means d.
  r.query_delete(2);
  EXPECT_EQ(r.query_count(), 2u);
  EXPECT_EQ(r.query_comma_text(), "a,c");
}

TEST(WebRequest, OutOfRangeIndexes) {
  request_fixture f("a&b&c");
  web_request& r = f.request;
  const auto message = [](auto&& op) {
    try {
      op();
    } catch (const error& e) {
      return std::string(e.what());
    }
    return std::string("(no failure)");
  };
  EXPECT_EQ(message([&] { r.query_item(3); }), "List index out of bounds (3)");
  EXPECT_EQ(message([&] { r.query_name(7); }), "List index out of bounds (7)");
  EXPECT_EQ(message([&] { r.query_delete(3); }), "List index out of bounds (3)");
  EXPECT_EQ(r.query_count(), 3u);  // a failed delete leaves the list alone
}

TEST(WebRequest, ListIsBuiltOnceFromTheQueryAsItWasFirstRead) {
  request_fixture f("a&b");
  web_request& r = f.request;
  EXPECT_EQ(r.query_count(), 2u);
  f.data.query = "x&y&z";
  EXPECT_EQ(r.query_count(), 2u);
  EXPECT_EQ(r.query_item(0), "a");
}

TEST(WebRequest, DecodingFailureRepeatsOnEveryOperation) {
  request_fixture f("ok&50%ZZ");
  web_request& r = f.request;
  const std::string expected = "Invalid URL encoded character (%ZZ) at position 3";
  // ADD_FAILURE records the failure without throwing, so the catch below does not mistake it for a
  // decoding error and the remaining operations still run.
  const auto expect_failure = [&](auto&& op) {
    try {
      op();
      ADD_FAILURE() << "no failure";
    } catch (const error& e) {
      EXPECT_EQ(e.what(), expected);
    }
  };
  expect_failure([&] { r.query_count(); });
  f.data.query = "fine";  // not read again
  expect_failure([&] { r.query_item(0); });
  // "ok" stands before the bad item, yet looking it up fails too: one bad item leaves no partial
  // list to read.
  expect_failure([&] { r.query_value("ok"); });
  expect_failure([&] { r.query_comma_text(); });
  expect_failure([&] { r.query_delete(0); });
}

TEST(WebRequest, ServerVariables) {
  struct row {
    std::string http_host;
    std::string server_port;
    std::string host;
    int port;
  };
  // The host is HTTP_HOST up to its first colon, so "a:b:c" gives "a". The port comes from
  // SERVER_PORT alone; empty text, a leading blank, a stray letter or too large a value gives -1.
  const row rows[] = {
      {"srv:8080", "8080", "srv", 8080}, {"srv", "80", "srv", 80},
      {"srv:", "", "srv", -1},           {"", "443", "", 443},
      {"a:b:c", "80x", "a", -1},         {"h", " 80", "h", -1},
      {"h", "99999999999", "h", -1},     {"M\xC1QUINA:1", "1", "M\u00C1QUINA", 1},
  };
  for (const row& r : rows) {
    request_data data;
    data.http_host = r.http_host;
    data.server_port = r.server_port;
    data.url = "/cgi/AGnGener.dll";
    data.path_info = "/Opci\xF3n1";
    const web_request request(data, ansi());
    EXPECT_EQ(request.host(), r.host) << r.http_host;
    EXPECT_EQ(request.server_port(), r.port) << r.server_port;
    EXPECT_EQ(request.server_variable("HTTP_HOST"), ansi().widen(r.http_host));
    EXPECT_EQ(request.server_variable("SERVER_PORT"), r.server_port);
    EXPECT_EQ(request.server_variable("URL"), "/cgi/AGnGener.dll");
    EXPECT_EQ(request.path_info(), "/Opci\u00F3n1");
  }
}

}  // namespace
}  // namespace agn
