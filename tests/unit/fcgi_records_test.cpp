// The FastCGI record layer: requests read whatever way their bytes are split, the replies the
// reader gives by itself, and an answer's records.
#include "hosts/fcgi/fcgi_records.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fcgi_wire.h"

namespace agn {
namespace {

using namespace testing::fcgi_wire;

// A record with its header taken apart. The content is a copy, so it outlives the bytes it came
// from; version and padding are checked or skipped by decode and not kept.
struct decoded {
  unsigned char type;
  int id;
  std::string content;
};

// The records in bytes, which must hold whole records only.
std::vector<decoded> decode(std::string_view bytes) {
  std::vector<decoded> out;
  while (!bytes.empty()) {
    EXPECT_GE(bytes.size(), 8u);
    // EXPECT_GE only reports and goes on, so this break is what keeps the header reads below
    // inside the bytes.
    if (bytes.size() < 8) break;
    // Through unsigned char, since a plain char may be signed and a byte of 0x80 or more would
    // then spoil the shifts below.
    const auto u = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    EXPECT_EQ(u(0), 1);
    // Lengths and ids are sent high byte first: bytes 0x01 0x2C give 300.
    const std::size_t size = std::size_t{u(4)} << 8 | u(5);
    const std::size_t padding = u(6);
    EXPECT_GE(bytes.size(), 8 + size + padding);
    out.push_back({u(1), u(2) << 8 | u(3), std::string(bytes.substr(8, size))});
    // remove_prefix past the end is undefined, so a record that claims too much takes what is left
    // and ends the loop.
    bytes.remove_prefix(std::min(bytes.size(), 8 + size + padding));
  }
  return out;
}

using param_map = std::multimap<std::string, std::string>;

// Feeds input to the reader in pieces of the given sizes (cycled; 0: all at once), serving
// every complete request. Returns the requests' parameters and keeps the last step.
struct run_result {
  // A multimap keeps a name sent twice and compares without regard to the order the names came in.
  std::vector<param_map> requests;
  std::vector<int> ids;
  std::vector<bool> kept;
  // The value that stands if the input is empty and the reader is never called.
  fcgi_reader::step last = fcgi_reader::step::need_more;
  std::string replies;
};
// The outer loop cuts the input into pieces. The inner one reads the same piece again after each
// request, because a piece may hold the end of one request and the start of the next. Feeding
// stops at the first close, so requests behind it are not counted.
run_result feed(fcgi_reader& reader, std::string_view input, std::vector<std::size_t> sizes) {
  run_result result;
  std::size_t turn = 0;
  while (!input.empty()) {
    const std::size_t size = sizes.empty() || sizes[turn % sizes.size()] == 0
                                 ? input.size()
                                 : sizes[turn % sizes.size()];
    ++turn;
    std::string_view piece = input.substr(0, size);
    // substr shortens the last piece to what is left, so the step forward is the piece's own size
    // and not the size asked for.
    input.remove_prefix(piece.size());
    for (;;) {
      // read takes the view by reference and moves its start past what it used.
      result.last = reader.read(piece);
      if (result.last == fcgi_reader::step::request) {
        param_map p;
        // The parameters, id and keep flag are copied out before request_done lets the reader go
        // on to the next request.
        for (const auto& [name, value] : reader.parameters()) p.emplace(name, value);
        result.requests.push_back(p);
        result.ids.push_back(reader.request_id());
        result.kept.push_back(reader.keep_connection());
        reader.request_done();
        continue;
      }
      break;
    }
    if (result.last == fcgi_reader::step::close) break;
    // Anything but close must have used up the piece: the next turn replaces it, and bytes left
    // over would be lost.
    EXPECT_TRUE(piece.empty());
  }
  result.replies = reader.replies();
  // Emptied so that a further feed of the same reader would return only its own replies.
  reader.replies().clear();
  return result;
}

// Two requests on a kept connection as nginx sends them: padded records, the parameters in
// two PARAMS records with a pair split between them, a 4-byte length, a body on STDIN.
std::string two_requests() {
  // Lengths up to 127 fit in one byte, so 300 needs the 4-byte form.
  const std::string long_value(300, 'v');
  const std::string pairs = pair("SCRIPT_NAME", "/ardenocgi/AGnGener.dll") +
                            pair("QUERY_STRING", long_value) + pair("X", "", true) +
                            pair("PATH_INFO", "/Opcion3");
  // The cut at 20 falls inside the first pair: 2 length bytes, 11 of name and the first 7 of the
  // value, "/ardeno". The empty PARAMS and STDIN records end their streams.
  const std::string first = begin(1, true) + record(fcgi::params, pairs.substr(0, 20), 1, 4) +
                            record(fcgi::params, pairs.substr(20), 1, 3) +
                            record(fcgi::params, "", 1) + record(fcgi::stdin_stream, "body", 1, 4) +
                            record(fcgi::stdin_stream, "", 1);
  const std::string second = begin(1, false) + record(fcgi::params, pair("PATH_INFO", "/Otra")) +
                             record(fcgi::params, "") + record(fcgi::stdin_stream, "");
  return first + second;
}

TEST(FcgiReader, ReadsRequestsHoweverTheirBytesAreSplit) {
  const std::string input = two_requests();
  // Sizes 7, 8 and 9 lie around the 8-byte record header, 3 and 5 together make up one header, and
  // the last split holds back just the final byte.
  const std::vector<std::vector<std::size_t>> splits = {
      {}, {1}, {7}, {8}, {9}, {3, 5, 11}, {input.size() - 1, 1}};
  for (const auto& sizes : splits) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    fcgi_reader reader;
    const run_result r = feed(reader, input, sizes);
    ASSERT_EQ(r.requests.size(), 2u);
    EXPECT_EQ(r.requests[0], (param_map{{"SCRIPT_NAME", "/ardenocgi/AGnGener.dll"},
                                        {"QUERY_STRING", std::string(300, 'v')},
                                        {"X", ""},
                                        {"PATH_INFO", "/Opcion3"}}));
    EXPECT_EQ(r.requests[1], (param_map{{"PATH_INFO", "/Otra"}}));
    EXPECT_EQ(r.kept, (std::vector<bool>{true, false}));
    EXPECT_EQ(r.ids, (std::vector<int>{1, 1}));
    EXPECT_TRUE(r.replies.empty());
    // The second request has been served and nothing of a third has come.
    EXPECT_TRUE(reader.idle());
  }
}

TEST(FcgiReader, IsIdleOnlyBetweenRequests) {
  fcgi_reader reader;
  EXPECT_TRUE(reader.idle());
  // Two bytes of an eight-byte header. The step is need_more here as it is between requests, so
  // only idle tells a connection at rest from one cut off midway.
  std::string_view half_header = "\x01\x01";
  EXPECT_EQ(reader.read(half_header), fcgi_reader::step::need_more);
  EXPECT_FALSE(reader.idle());
  fcgi_reader begun;
  const std::string b = begin();
  std::string_view view = b;
  EXPECT_EQ(begun.read(view), fcgi_reader::step::need_more);
  EXPECT_FALSE(begun.idle());
}

// What the reader answers by itself, and what follows on the connection.
TEST(FcgiReader, AnswersWhatNeedsNoModule) {
  struct row {
    const char* what;
    std::string input;
    std::vector<decoded> replies;
    fcgi_reader::step last;
    std::size_t requests;
  };
  // These names ask for values. The expected reply leaves out OTHER, which the reader does not
  // know, and its "7" is the number handed to the constructor below.
  const std::string get_values =
      pair("FCGI_MAX_CONNS", "") + pair("FCGI_MPXS_CONNS", "") + pair("OTHER", "");
  const std::string request_2 = record(fcgi::params, pair("PATH_INFO", "/two"), 2) +
                                record(fcgi::params, "", 2) + record(fcgi::stdin_stream, "", 2);
  // Has no BEGIN_REQUEST of its own, so each row decides what opens the request.
  const std::string request_1 = record(fcgi::params, pair("PATH_INFO", "/one"), 1) +
                                record(fcgi::params, "", 1) + record(fcgi::stdin_stream, "", 1);
  // END_REQUEST bodies: four bytes of application status, one of protocol status, three reserved.
  // The length is given because a plain literal would end at its first NUL.
  const std::string end_cant_mpx = std::string("\0\0\0\0\x01\0\0\0", 8);
  const std::string end_unknown_role = std::string("\0\0\0\0\x03\0\0\0", 8);
  const std::string end_complete = std::string(8, '\0');
  // In the bad pairs, "\x05\x01" promises 5 + 1 bytes where only "ab" follows, and is a literal
  // apart because a hex escape would swallow the "ab". In "\x80\0" the top bit announces a 4-byte
  // length of which two bytes are there. The unknown type 42 comes back as 0x2A.
  const row rows[] = {
      {"GET_VALUES",
       record(fcgi::get_values, get_values, 0),
       {{fcgi::get_values_result, 0, pair("FCGI_MAX_CONNS", "7") + pair("FCGI_MPXS_CONNS", "0")}},
       fcgi_reader::step::need_more,
       0},
      {"an unknown management type",
       record(42, "xyz", 0, 5),
       {{fcgi::unknown_type, 0, std::string("\x2A\0\0\0\0\0\0\0", 8)}},
       fcgi_reader::step::need_more,
       0},
      {"a second request while one is active: refused, its records ignored",
       begin(1, true) + begin(2, true) + request_2 + request_1,
       {{fcgi::end_request, 2, end_cant_mpx}},
       fcgi_reader::step::need_more,
       1},
      {"a role other than responder, then a request on the kept connection",
       begin(1, true, 2) + begin(1, true) + request_1,
       {{fcgi::end_request, 1, end_unknown_role}},
       fcgi_reader::step::need_more,
       1},
      {"a role other than responder without keep: closed",
       begin(1, false, 3) + begin(1, true) + request_1,
       {{fcgi::end_request, 1, end_unknown_role}},
       fcgi_reader::step::close,
       0},
      {"ABORT_REQUEST before the parameters end, then a request",
       begin(1, true) + record(fcgi::params, pair("A", "b")) + record(fcgi::abort_request, "") +
           begin(1, true) + request_1,
       {{fcgi::end_request, 1, end_complete}},
       fcgi_reader::step::need_more,
       1},
      {"unknown and response-only types for the request are ignored",
       begin(1, true) + record(77, "zz") + record(fcgi::stdout_stream, "x") +
           record(fcgi::data, "d") + request_1,
       {},
       fcgi_reader::step::need_more,
       1},
      {"records of no active request are ignored",
       record(fcgi::params, pair("A", "b"), 3) + record(fcgi::stdin_stream, "x", 1) +
           begin(1, true) + request_1,
       {},
       fcgi_reader::step::need_more,
       1},
      {"a version other than 1",
       std::string("\x02\x01\0\x01\0\0\0\0", 8),
       {},
       fcgi_reader::step::close,
       0},
      {"a BEGIN_REQUEST too short",
       record(fcgi::begin_request, std::string("\0\x01", 2)),
       {},
       fcgi_reader::step::close,
       0},
      {"a pair whose length runs past the stream",
       begin() +
           record(fcgi::params,
                  "\x05\x01"
                  "ab") +
           record(fcgi::params, ""),
       {},
       fcgi_reader::step::close,
       0},
      {"a 4-byte length cut short",
       begin() + record(fcgi::params, std::string("\x80\0", 2)) + record(fcgi::params, ""),
       {},
       fcgi_reader::step::close,
       0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row runs twice, in one piece and byte by byte, and must end the same.
    for (const std::vector<std::size_t>& sizes :
         {std::vector<std::size_t>{}, std::vector<std::size_t>{1}}) {
      fcgi_reader reader(fcgi_reader::default_max_params, 7);
      const run_result got = feed(reader, r.input, sizes);
      const auto replies = decode(got.replies);
      ASSERT_EQ(replies.size(), r.replies.size());
      for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].type, r.replies[i].type);
        EXPECT_EQ(replies[i].id, r.replies[i].id);
        EXPECT_EQ(replies[i].content, r.replies[i].content);
      }
      EXPECT_EQ(got.last, r.last);
      ASSERT_EQ(got.requests.size(), r.requests);
      // The path shows which request was served: the refused request 2 would have brought "/two".
      if (r.requests == 1) {
        EXPECT_EQ(got.requests[0], (param_map{{"PATH_INFO", "/one"}}));
      }
    }
  }
}

TEST(FcgiReader, RefusesAParamsStreamOverTheLimit) {
  fcgi_reader reader(1000);
  const std::string big(600, 'x');
  // Each pair takes 1 + 4 + 1 + 600 = 606 bytes. The first fits in 1000, the two together make
  // 1212, so the limit counts the whole stream and not one record.
  const std::string input = begin(5, true) + record(fcgi::params, pair("A", big), 5) +
                            record(fcgi::params, pair("B", big), 5) + record(fcgi::params, "", 5);
  const run_result got = feed(reader, input, {});
  // Closed although the request asked to keep the connection.
  EXPECT_EQ(got.last, fcgi_reader::step::close);
  EXPECT_TRUE(got.requests.empty());
  const auto replies = decode(got.replies);
  // The error page, the empty record that ends STDOUT, and END_REQUEST.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].type, fcgi::stdout_stream);
  EXPECT_EQ(replies[0].id, 5);
  EXPECT_TRUE(replies[0].content.starts_with("Status: 431 ")) << replies[0].content;
  EXPECT_EQ(replies[1].type, fcgi::stdout_stream);
  EXPECT_EQ(replies[1].content, "");
  EXPECT_EQ(replies[2].type, fcgi::end_request);

  // Just within the limit is served.
  fcgi_reader roomy(1000);
  const std::string fits = pair("A", std::string(994, 'y'));  // 1 + 4 + 1 + 994 bytes
  // Guards the sum above: at exactly 1000 the limit itself is still allowed.
  ASSERT_EQ(fits.size(), 1000u);
  const run_result ok =
      feed(roomy, begin() + record(fcgi::params, fits) + record(fcgi::params, ""), {});
  ASSERT_EQ(ok.requests.size(), 1u);
  EXPECT_EQ(ok.requests[0].find("A")->second.size(), 994u);
}

// Each pair becomes one "NAME=VALUE" variable, cut at a NUL in it: a value cannot smuggle in
// a variable of its own after a NUL, which the mapping (the first of a name wins) would take.
TEST(FcgiParameters, EachPairIsOneVariableEndedAtANul) {
  using namespace std::string_view_literals;
  const std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"HTTP_X"sv, "a\0PATH_INFO=/Opcion1"sv},
      {"PATH_INFO"sv, "/Otra"sv},
      {"N\0AME"sv, "v"sv},
      {"QUERY_STRING"sv, ""sv},
  };
  // The text and the variables start with leftovers, as when reused between requests; none may
  // show in the result.
  std::string text = "left from the last request";
  std::vector<const char*> variables(3, nullptr);
  parameters_as_variables(pairs, text, variables);
  // Four pairs and the null pointer that ends the list.
  ASSERT_EQ(variables.size(), 5u);
  EXPECT_STREQ(variables[0], "HTTP_X=a");
  EXPECT_STREQ(variables[1], "PATH_INFO=/Otra");
  // A NUL in the name cuts off the rest of the name, the "=" and the value.
  EXPECT_STREQ(variables[2], "N");
  EXPECT_STREQ(variables[3], "QUERY_STRING=");
  EXPECT_EQ(variables[4], nullptr);
}

TEST(FcgiAnswerRecords, CarryTheAnswerInStdoutRecordsOfAtMost65535Bytes) {
  // 65535 is the most a record's 16-bit length can state, so the sizes lie on both sides of one
  // full record, with an empty answer and one of several records.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535},
                                 std::size_t{65536}, std::size_t{140000}}) {
    SCOPED_TRACE(size);
    std::string answer(size, '\0');
    // 26 does not divide 65535, so full records start on different letters and a swapped or
    // repeated one would show.
    for (std::size_t i = 0; i < size; ++i) answer[i] = static_cast<char>('a' + i % 26);
    fcgi_answer_records records;
    // An id of two different bytes shows if they are written in the wrong order.
    records.build(0x1234, answer);
    std::string wire;
    for (const std::string_view piece : records.pieces) wire += piece;
    const auto got = decode(wire);
    // Asserted because the last two records are reached by size() - 2, which would wrap round
    // below two.
    ASSERT_GE(got.size(), 2u);
    std::string stdout_text;
    for (std::size_t i = 0; i + 2 < got.size(); ++i) {
      EXPECT_EQ(got[i].type, fcgi::stdout_stream);
      // An empty STDOUT record ends the stream, so one in the middle would cut the answer short.
      EXPECT_FALSE(got[i].content.empty());
      stdout_text += got[i].content;
    }
    EXPECT_EQ(stdout_text, answer);
    EXPECT_EQ(got[got.size() - 2].type, fcgi::stdout_stream);
    EXPECT_EQ(got[got.size() - 2].content, "");
    EXPECT_EQ(got.back().type, fcgi::end_request);
    EXPECT_EQ(got.back().content, std::string(8, '\0'));
    for (const auto& r : got) EXPECT_EQ(r.id, 0x1234);
    // Rounded up, plus the two closing records: 0 bytes give 2, 65535 give 3, 65536 give 4 and
    // 140000 give 5.
    EXPECT_EQ(got.size(), (size + 65534) / 65535 + 2);
  }
}

}  // namespace
}  // namespace agn
