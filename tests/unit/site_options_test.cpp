// Site options from the command line and the config file, and the mapping of a request
// target (or a render URL) to what the module receives.
#include "cli/site_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cli/cli.h"
#include "hosts/common/request_mapping.h"

namespace agn {
namespace {

using drives = std::vector<std::pair<char, std::string>>;
using mounts = std::vector<std::string>;

// Puts the text in a temporary file that lives as long as the object. The arguments under test
// carry only its path, so the object must outlive each parse that names it.
class config_file {
 public:
  explicit config_file(std::string_view text) {
    // The process id keeps parallel test processes apart, and the counter keeps apart several
    // files of one process, as in the test of bad values, which holds a dozen at once.
    path_ = (std::filesystem::temp_directory_path() / ("agn-site-" + std::to_string(::getpid()) +
                                                       "-" + std::to_string(counter_++) + ".conf"))
                .string();
    // Binary mode keeps CR LF and the byte order mark as given. The stream is a temporary, closed
    // at the end of this statement, so the text is on disk before a test reads it.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~config_file() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

TEST(SiteOptions, DefaultsApplyWhenNothingIsGiven) {
  const site_options o = parse_site_arguments({});
  EXPECT_EQ(o.drives, drives{});
  EXPECT_EQ(o.mounts, mounts{"/ardenocgi/AGnGener.dll"});
  EXPECT_EQ(o.codepage, "windows-1252");
  EXPECT_EQ(o.short_date, "%d/%m/%Y");
  EXPECT_EQ(o.long_time, "%H:%M:%S");
  EXPECT_EQ(o.pool, 32u);
}

TEST(SiteOptions, CommandLineRepeatsAndWinsOverTheConfigFile) {
  // One file with many spellings that must be accepted: a byte order mark, a comment, CR LF beside
  // LF, blanks around keys and "=", a drive with and without its colon, and a key with a capital
  // and an underscore. "  drive=E:=/srv/config-e" must give the pair E and /srv/config-e.
  const config_file config(
      "\xEF\xBB\xBF# site of the demo\r\n"
      "drive = d=/srv/config-d\r\n"
      "  drive=E:=/srv/config-e\n"
      "mount = /cfg/one/\n"
      "mount = /cfg/two\n"
      "codepage = iso-8859-15\n"
      "short-date = %Y-%m-%d\n"
      "Long_Time = %H.%M\n"
      "pool = 5\n"
      "\n");
  struct row {
    std::vector<std::string> args;
    drives expected_drives;
    mounts expected_mounts;
    std::string codepage;
    std::string short_date;
    std::size_t pool;
  };
  // Row one shows the file alone, with the end slash of /cfg/one/ dropped. In row two the command
  // line's drives are added after the file's, while its mounts replace the file's whole list and
  // its single values replace theirs. Row three has no file: "--drive=C=/etc/other" splits after
  // the option name first, and "/B/c//" loses both end slashes but keeps its case.
  const row rows[] = {
      {{"--config", config.path()},
       {{'D', "/srv/config-d"}, {'E', "/srv/config-e"}},
       {"/cfg/one", "/cfg/two"},
       "iso-8859-15",
       "%Y-%m-%d",
       5},
      {{"--config", config.path(), "--drive", "D=/cli/d", "--drive", "x=/cli/x", "--mount", "/cli",
        "--codepage", "cp1252", "--pool", "7", "--short-date", "%d.%m.%y"},
       {{'D', "/srv/config-d"}, {'E', "/srv/config-e"}, {'D', "/cli/d"}, {'X', "/cli/x"}},
       {"/cli"},
       "cp1252",
       "%d.%m.%y",
       7},
      {{"--mount", "/a", "--mount", "/B/c//", "--drive=C=/etc/other"},
       {{'C', "/etc/other"}},
       {"/a", "/B/c"},
       "windows-1252",
       "%d/%m/%Y",
       32},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    const site_options o = parse_site_arguments(r.args);
    EXPECT_EQ(o.drives, r.expected_drives);
    EXPECT_EQ(o.mounts, r.expected_mounts);
    EXPECT_EQ(o.codepage, r.codepage);
    EXPECT_EQ(o.short_date, r.short_date);
    EXPECT_EQ(o.pool, r.pool);
  }
  // Checked apart from the rows, which have no column for it. The file spells the key Long_Time,
  // so this also proves that case and underscore don't matter there.
  EXPECT_EQ(parse_site_arguments({"--config", config.path()}).long_time, "%H.%M");
}

// A later drive for the same letter replaces the earlier one in the environment.
TEST(SiteOptions, TheEnvironmentTakesTheCommandLinesMappingOfADriveOverTheConfigs) {
  // Both spellings, "d" here and "D:" on the command line, end as the key 'D'. Repeating a letter
  // is allowed only across the two sources; twice within one of them is refused, as the next test
  // shows.
  const config_file config("drive = d=/one\n");
  const host_environment env = make_host_environment(
      parse_site_arguments({"--config", config.path(), "--drive", "D:=/two"}));
  EXPECT_EQ(env.files.drives().at('D'), "/two");
  EXPECT_EQ(env.ansi->name(), "windows-1252");
}

TEST(SiteOptions, BadValuesAreRefusedWithAMessageNamingThem) {
  const config_file unknown_key("codepage = cp1252\ncolour = blue\n");
  const config_file no_equals("drive C:/x\n");
  const config_file bad_drive_in_file("drive = 7=/x\n");
  // Each mistake in a file is told with its line.
  const config_file windows_drive("# site\ndrive = C:/tmp\n");
  const config_file bad_mount("mount = ardenocgi\n");
  const config_file bad_pool("\npool = none\n");
  const config_file bad_codepage("codepage = klingon\n");
  const config_file empty_pattern("long-time =\n");
  // "#" opens a comment only at the start of a line. Inside a value it is refused, neither cut off
  // nor kept, so "4 # four instances" doesn't become 4.
  const config_file trailing_comment("pool = 4 # four instances\n");
  const config_file hash_in_value("drive = D=/srv/c#\n");
  // Keys are compared without regard to case, so "Pool" repeats "pool". The message quotes the key
  // as written on the later line and gives the line of the first.
  const config_file repeated_pool("pool = 4\nshort-date = %d\nPool = 5\n");
  const config_file repeated_drive("drive = C=/a\ndrive = D=/b\ndrive = c:=/c\n");
  struct row {
    std::vector<std::string> args;
    // Looked for anywhere in the message, since the whole text may hold the path of a temporary
    // file, which changes from run to run.
    std::string message_part;
  };
  const row rows[] = {
      {{"--drive", "C"}, "invalid drive \"C\""},
      {{"--drive", "C="}, "invalid drive \"C=\""},
      {{"--drive", "CD=/x"}, "invalid drive \"CD=/x\""},
      {{"--drive", "1=/x"}, "invalid drive \"1=/x\""},
      {{"--mount", "ardenocgi"}, "invalid mount \"ardenocgi\""},
      {{"--mount", "/"}, "invalid mount \"/\""},
      {{"--mount", "/a b"}, "invalid mount"},
      {{"--mount", "/a?b"}, "invalid mount"},
      {{"--pool", "0"}, "invalid pool size \"0\""},
      {{"--pool", "12x"}, "invalid pool size \"12x\""},
      {{"--pool", "-3"}, "invalid pool size"},
      {{"--codepage", ""}, "code page name is empty"},
      {{"--short-date", ""}, "short date pattern is empty"},
      {{"--config", unknown_key.path()}, ":2: unknown setting \"colour\""},
      {{"--config", no_equals.path()}, ":1: expected key = value"},
      {{"--config", bad_drive_in_file.path()}, "invalid drive \"7=/x\""},
      {{"--config", "/nonexistent/agn.conf"}, "cannot read the config file"},
      {{"--config", windows_drive.path()}, ":2: invalid drive \"C:/tmp\""},
      {{"--config", bad_mount.path()}, ":1: invalid mount \"ardenocgi\""},
      {{"--config", bad_pool.path()}, ":2: invalid pool size \"none\""},
      {{"--config", bad_codepage.path()}, ":1: unknown code page \"klingon\""},
      {{"--config", empty_pattern.path()}, ":1: long-time is empty"},
      {{"--config", trailing_comment.path()}, ":1: \"#\" in the value of pool"},
      {{"--config", hash_in_value.path()}, ":1: \"#\" in the value of drive"},
      {{"--config", repeated_pool.path()}, ":3: Pool is given again (first on line 1)"},
      {{"--config", repeated_drive.path()}, ":3: drive C: is mapped again (first on line 1)"},
      {{"--drive", "d=/one", "--drive", "D:=/two"}, "drive D: is mapped twice"},
      {{"--pool", "3", "--pool", "4"}, "--pool"},
      {{"--no-such-option"}, "--no-such-option"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    try {
      parse_site_arguments(r.args);
      // Reached only if the parser returns. An exception other than site_option_error isn't caught
      // here and fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const site_option_error& e) {
      EXPECT_NE(std::string(e.what()).find(r.message_part), std::string::npos) << e.what();
    }
  }
  // Set straight in the struct, past the parser, to show that make_host_environment checks the
  // code page name itself.
  site_options unknown;
  unknown.codepage = "no-such-charset";
  EXPECT_THROW(make_host_environment(unknown), site_option_error);
}

TEST(RenderUrl, SplitsAnAbsoluteUrlAsAClientSendsIt) {
  struct row {
    std::string url;
    bool https;
    std::string host_header;
    std::string port;
    std::string target;
  };
  const row rows[] = {
      {"http://srv/ardenocgi/AGnGener.dll/Opcion1?a&b", false, "srv", "80",
       "/ardenocgi/AGnGener.dll/Opcion1?a&b"},
      {"https://srv/x", true, "srv", "443", "/x"},
      {"HTTPS://Srv:8443/x", true, "Srv:8443", "8443", "/x"},
      {"http://srv:080/x", false, "srv:080", "80", "/x"},
      {"http://[::1]:8080/x?q", false, "[::1]:8080", "8080", "/x?q"},
      {"http://[::1]/x", false, "[::1]", "80", "/x"},
      {"http://srv", false, "srv", "80", "/"},
      {"http://srv?q=1", false, "srv", "80", "/?q=1"},
      {"http://srv/p?%41+%zz&&x#frag", false, "srv", "80", "/p?%41+%zz&&x"},
      {"http://srv/p?q=a?b", false, "srv", "80", "/p?q=a?b"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    const absolute_url u = parse_absolute_url(r.url);
    EXPECT_EQ(u.https, r.https);
    EXPECT_EQ(u.host_header, r.host_header);
    EXPECT_EQ(u.port, r.port);
    EXPECT_EQ(u.target, r.target);
  }
  // Near misses of the rows above: ports 0 and 65536 lie just outside 1 to 65535, "8o" ends in a
  // letter, and the brackets are unclosed or followed by text. User names, blanks and line ends
  // are refused as well, not stripped.
  for (const char* bad :
       {"", "srv/x", "ftp://srv/x", "http:/srv/x", "http:///x", "http://:80/x", "http://srv:/x",
        "http://srv:0/x", "http://srv:65536/x", "http://srv:8o/x", "http://u@srv/x",
        "http://[::1/x", "http://[::1]x/", "http://srv/a b", "http://srv/a\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_absolute_url(bad), std::invalid_argument);
  }
}

TEST(RequestMapping, DecodesThePathAndRefusesBadEscapes) {
  struct row {
    std::string path;
    std::optional<std::string> decoded;
  };
  // Each escape becomes one raw byte: %31 is "1", %2f is a slash like any other, and %e9 is the
  // single byte E9, not UTF-8. "+" stays a plus, as it means a blank only in form data. Cut or
  // non-hex escapes and a NUL, escaped or raw, refuse the whole path. The raw NUL needs the
  // explicit string length, or the literal would end at it.
  const row rows[] = {
      {"/a/b", "/a/b"},
      {"/Opcion%31", "/Opcion1"},
      {"/%2f%2F", "///"},
      {"/a+b%20c", "/a+b c"},
      {"/%e9", "/\xE9"},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%4g", std::nullopt},
      {"/%00", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      // Paths longer than the scan's eight-byte steps, an escape or a NUL anywhere.
      {"/ardenocgi/AGnGener.dll/Opcion3", "/ardenocgi/AGnGener.dll/Opcion3"},
      {"/ardenocgi/AGnGener%2Edll/Opcion%33", "/ardenocgi/AGnGener.dll/Opcion3"},
      {"/ardenocgi/AGnGener.dll/Opcion%3", std::nullopt},
      {"/ardenocgi/AGnGener.dll/Op%00cion", std::nullopt},
      {std::string("/ardenocgi/AGn\0Gener.dll", 25), std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(decode_request_path(r.path), r.decoded);
  }
}

TEST(RequestMapping, MatchesMountsWithoutRegardToCase) {
  const mounts list = {"/ardenocgi/AGnGener.dll", "/cgi/Other.dll"};
  struct row {
    std::string path;
    std::optional<std::string> url;
    std::string path_info;
  };
  // The url that comes back is the request's own spelling, not the mount's, and path_info is the
  // rest with its slash. A mount matches only when the path ends there or goes on with "/", so
  // "AGnGener.dllX" is no match.
  const row rows[] = {
      {"/ardenocgi/AGnGener.dll", "/ardenocgi/AGnGener.dll", ""},
      {"/ardenocgi/AGnGener.dll/", "/ardenocgi/AGnGener.dll", "/"},
      {"/ARDENOCGI/agngener.DLL/Opcion1", "/ARDENOCGI/agngener.DLL", "/Opcion1"},
      {"/cgi/other.dll/CerrarSesion/x", "/cgi/other.dll", "/CerrarSesion/x"},
      {"/ardenocgi/AGnGener.dllX", std::nullopt, ""},
      {"/ardenocgi/AGnGener.dl", std::nullopt, ""},
      {"/ardenocgi", std::nullopt, ""},
      {"/", std::nullopt, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    const auto match = match_mount(r.path, list);
    // Must stop the test on a mismatch: the lines below dereference both optionals, and the check
    // after this one looks at match alone.
    ASSERT_EQ(match.has_value(), r.url.has_value());
    if (!match) continue;
    EXPECT_EQ(match->url, *r.url);
    EXPECT_EQ(match->path_info, r.path_info);
  }
}

TEST(RequestMapping, FillsTheRequestDataFromTheTarget) {
  const mounts list = {"/ardenocgi/AGnGener.dll"};
  using kind = routed_request::kind;
  struct row {
    std::string target;
    kind outcome;
    std::string url;
    std::string path_info;
    std::string query;
    std::string host;
  };
  // The path is decoded before the mounts are compared, so "%2F" can separate the folders of a
  // mount. The query is passed on raw, which is why %zz is harmless after "?" but a bad request in
  // the path. An absolute target brings its own host, "Other:82", in place of the "h:81" given to
  // route_request.
  const row rows[] = {
      {"/ardenocgi/AGnGener.dll/Opcion1?a%20b&c+d&%zz", kind::module, "/ardenocgi/AGnGener.dll",
       "/Opcion1", "a%20b&c+d&%zz", "h:81"},
      {"/ardenocgi/AGnGener.dll/Opcion%31?", kind::module, "/ardenocgi/AGnGener.dll", "/Opcion1",
       "", "h:81"},
      {"/ardenocgi%2FAGnGener.dll/x", kind::module, "/ardenocgi/AGnGener.dll", "/x", "", "h:81"},
      {"/ardenocgi/AGnGener.dll/%41?%zz", kind::module, "/ardenocgi/AGnGener.dll", "/A", "%zz",
       "h:81"},
      {"http://Other:82/ardenocgi/AGnGener.dll/x?q", kind::module, "/ardenocgi/AGnGener.dll", "/x",
       "q", "Other:82"},
      {"/ardenocgi/AGnGener.dll/%zz?q", kind::bad_request, "", "", "", ""},
      {"/other?x", kind::not_found, "", "", "", ""},
      {"*", kind::not_found, "", "", "", ""},
      {"ardenocgi/AGnGener.dll", kind::bad_request, "", "", "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    const routed_request routed = route_request("POST", r.target, "h:81", "8081", list);
    EXPECT_EQ(routed.outcome, r.outcome);
    // For the other outcomes the expected fields are left empty in the table and the data isn't
    // looked at.
    if (r.outcome != kind::module) continue;
    EXPECT_EQ(routed.data.method, "POST");
    EXPECT_EQ(routed.data.url, r.url);
    EXPECT_EQ(routed.data.path_info, r.path_info);
    EXPECT_EQ(routed.data.query, r.query);
    EXPECT_EQ(routed.data.http_host, r.host);
    // The port is the one passed in, even for the target that names port 82.
    EXPECT_EQ(routed.data.server_port, "8081");
  }
}

TEST(RequestMapping, WritesTheAnswerAsCurlShowsIt) {
  http_answer answer;
  answer.status = 302;
  answer.reason = "Found";
  // The Location value tries to start a second header line. CR and LF must be dropped, leaving
  // "/xSet-Cookie: a=b" as one value.
  answer.headers = {{"Content-Type", "text/html"}, {"Location", "/x\r\nSet-Cookie: a=b"}};
  // The explicit length keeps the NUL inside the body; it counts as one of the 4 bytes in
  // Content-Length.
  answer.body = std::string("b\0dy", 4);
  // 150 is 146 bytes of status line and headers, with the blank line, plus the 4 of the body.
  // Without it the expected string would end at the NUL.
  EXPECT_EQ(answer_bytes(answer, {}),
            std::string("HTTP/1.1 302 Found\r\nContent-Type: text/html\r\n"
                        "Location: /xSet-Cookie: a=b\r\nContent-Length: 4\r\n"
                        "Server: agngener\r\nX-Content-Type-Options: nosniff\r\n\r\nb\0dy",
                        150));
  // Leaving out the body doesn't change Content-Length, which still says 4, as an answer to HEAD
  // needs. Date and Connection appear only when they are given, after the other headers.
  EXPECT_EQ(answer_bytes(answer, {.date = "D", .connection = "close", .with_body = false}),
            "HTTP/1.1 302 Found\r\nContent-Type: text/html\r\n"
            "Location: /xSet-Cookie: a=b\r\nContent-Length: 4\r\n"
            "Server: agngener\r\nX-Content-Type-Options: nosniff\r\nDate: D\r\nConnection: "
            "close\r\n\r\n");
  // Seconds since 1970 in the fixed form HTTP uses: English names, GMT, and a day of two digits,
  // "06".
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(RequestMapping, AHeaderNameIsJudgedAsItIsWritten) {
  // A length or server header whose name only reads so once CR, LF and NUL are dropped is
  // still the one the answer carries: no second Content-Length or Server line.
  http_answer answer;
  // The NUL lies inside the name, so the length 7 must be given. With both names already present,
  // only X-Content-Type-Options is left to add, and it comes after them.
  answer.headers = {{"Content-\r\nLength", "2"}, {std::string("Ser\0ver", 7), "x"}};
  answer.body = "ab";
  EXPECT_EQ(answer_bytes(answer, {}),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nServer: x\r\nX-Content-Type-Options: "
            "nosniff\r\n\r\nab");
}

}  // namespace
}  // namespace agn
