/*
 * Writes small INI files to a temporary folder and reads single values back through a drive
 * letter, so that finding the file, decoding it, searching section and key, and trimming the value
 * are all exercised together. The table test also passes the same bytes straight to
 * profile_lookup, which takes no file, and expects the same answer. The other two tests cover what
 * stops a read before any parsing: names that lead to no readable file, and files too large. There
 * the caller gets its default, not an error.
 */
#include "platform/profile_ini.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace agn {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Each row is one small INI file, written to a folder mapped as drive D: and read back the
// way the module reads its configuration.
class profile_ini_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/agn_profile_ini_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    drives_.map_drive('D', dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opening truncates an earlier file of the same name, and the temporary stream closes at the end
  // of the statement, so a read that follows sees just these bytes. Binary mode keeps CR and LF as
  // given.
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }

  std::string read(std::string_view section, std::string_view key, std::string_view def,
                   std::string_view file = "D:\\site.ini") const {
    return get_private_profile_string(drives_, *ansi_, section, key, def, file);
  }

  std::string dir_;
  file_system drives_;
  // Files without a byte order mark are decoded with this page: byte 0x80 becomes the euro sign,
  // and the UTF-8 bytes C3 B1 come out as two characters.
  std::shared_ptr<const code_page> ansi_ = code_page::open("windows-1252");
};

// The texts are std::string, not C strings, so that rows written with the s suffix keep what
// follows a NUL.
struct ini_case {
  const char* what;
  std::string file;
  std::string section, key;
  std::string expected;  // the default is always "dflt"
};

// The byte order mark comes first, then each unit as two bytes: U+20AC gives FE FF 20 AC in
// big-endian order and FF FE AC 20 in little-endian. Units are written one by one, so a lone
// surrogate can be produced too.
std::string utf16(std::u16string_view text, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t u : text) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(profile_ini_test, reads_as_the_win32_reader) {
  // The lengths expected for quoted values follow from dropping the opening quote, copying at most
  // 2047 units, then dropping the last copied unit if the rest, closing quote included, has at
  // most 2048. So 2046 a's all stay; 2047 make a rest of 2048 and lose one; 2048 make 2049, and
  // the copy keeps its 2047.
  const std::string a2047 = repeat("a", 2047);
  const std::string e_acute = "\xC3\xA9";         // é, one UTF-16 unit, two bytes
  // After 2045 a's this pair ends at unit 2047 and fits; after 2046 it would end at 2048, and the
  // whole pair goes rather than half of it.
  const std::string smiley = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  const ini_case cases[] = {
      // Names in any letter case.
      {"names in any case", "[website]\r\npath=D:\\Sitios\\Erp\r\n", "WebSite", "Path",
       "D:\\Sitios\\Erp"},
      {"Latin-1 letters fold", "\xEF\xBB\xBF[Configuraci\xC3\xB3n]\n\xC3\x91=v",
       "CONFIGURACI\xC3\x93N", "\xC3\xB1", "v"},
      // Line breaks.
      {"LF only, no final line end", "[A]\nk=v", "A", "k", "v"},
      {"lone CR", "[A]\rk=v\r", "A", "k", "v"},
      {"a run of CR and LF is one break", "[A]\r\r\n\n\rk=v", "A", "k", "v"},
      {"no line length limit", "[A]\n" + repeat("z", 100000) + "=1\nk=v", "A", "k", "v"},
      // Blanks.
      {"blanks trimmed everywhere", "\t [ A \x1A] \f\n \v k \t=\t v \x1A\r\n", "A", "k", "v"},
      {"no-break space is no blank", "[A]\nk=\xA0v\xA0", "A", "k", "\xC2\xA0v\xC2\xA0"},
      {"inner blanks stay", "[A]\nk = a  b ", "A", "k", "a  b"},
      // Headers.
      {"text after the last ] ignored", "[A] x\nk=v", "A", "k", "v"},
      {"header up to the last ]", "[A]x] y\nk=v", "A]x", "k", "v"},
      {"[ without ] is a key line", "[A]\nk=1\n[B\nm=2", "A", "[B", ""},
      {"... of the section before", "[A]\nk=1\n[B\nm=2", "A", "m", "2"},
      {"keys before the first header", "k=v\n[A]\nj=w", "", "k", "dflt"},
      {"empty header name", "k=v\n[ ]\nk=w", "", "k", "w"},
      {"only the first section of a name", "[A]\nx=1\n[B]\n[a]\nk=2", "A", "k", "dflt"},
      // Keys.
      {"first key wins", "[A]\nk=1\nK=2", "A", "k", "1"},
      {"key without = is empty and hides", "[A]\nk\nk=2", "A", "k", ""},
      {"empty value is no default", "[A]\nk=", "A", "k", ""},
      {"missing key", "[A]\nj=1", "A", "k", "dflt"},
      {"missing section", "[B]\nk=1", "A", "k", "dflt"},
      {"no comments", "[A]\n;k=x\nk=y ;z", "A", ";k", "x"},
      {"nothing stripped after a value", "[A]\n;k=x\nk=y ;z", "A", "k", "y ;z"},
      {"value after the first =", "[A]\nk==a=b", "A", "k", "=a=b"},
      // Quotes.
      {"double quotes", "[A]\nk=\"v\"", "A", "k", "v"},
      {"single quotes", "[A]\nk= 'v' ", "A", "k", "v"},
      {"quoted blanks stay", "[A]\nk=\" v \"", "A", "k", " v "},
      {"one pair only", "[A]\nk=\"\"v\"\"", "A", "k", "\"v\""},
      {"different quotes stay", "[A]\nk=\"v'", "A", "k", "\"v'"},
      {"a lone quote stays", "[A]\nk=\"", "A", "k", "\""},
      {"empty quotes", "[A]\nk=\"\"", "A", "k", ""},
      // The 2047-unit buffer.
      {"3000 characters arrive as 2047", "[A]\nk=" + repeat("x", 3000), "A", "k",
       repeat("x", 2047)},
      {"quoted 2046 stays", "[A]\nk=\"" + repeat("a", 2046) + "\"", "A", "k", repeat("a", 2046)},
      {"quoted 2047 gives 2046", "[A]\nk=\"" + a2047 + "\"", "A", "k", repeat("a", 2046)},
      {"quoted 2048 gives 2047 and its quote", "[A]\nk=\"" + repeat("a", 2048) + "\"", "A", "k",
       a2047},
      {"units, not bytes", "\xEF\xBB\xBF[A]\nk=" + repeat(e_acute, 2100), "A", "k",
       repeat(e_acute, 2047)},
      {"a surrogate pair that fits", "\xEF\xBB\xBF[A]\nk=" + repeat("a", 2045) + smiley, "A", "k",
       repeat("a", 2045) + smiley},
      {"a surrogate pair is not split", "\xEF\xBB\xBF[A]\nk=" + repeat("a", 2046) + smiley, "A",
       "k", repeat("a", 2046)},
      // Encodings.
      {"8-bit text in the ANSI code page", "[A]\nk=\xF1\x80", "A", "k", "\xC3\xB1\xE2\x82\xAC"},
      {"UTF-8 without BOM is ANSI too", "[A]\nk=\xC3\xB1", "A", "k", "\xC3\x83\xC2\xB1"},
      {"UTF-8 BOM", "\xEF\xBB\xBF[A]\nk=\xC3\xB1", "A", "k", "\xC3\xB1"},
      {"UTF-8 BOM, stray byte", "\xEF\xBB\xBF[A]\nk=\xFFz", "A", "k", "\xEF\xBF\xBDz"},
      {"UTF-16LE", utf16(u"[\u00C1rea]\r\nk=\u00F1\U0001F600", false), "\xC3\xA1rea", "K",
       "\xC3\xB1" + smiley},
      {"UTF-16BE", utf16(u"[A]\r\nk=\u20AC", true), "a", "k", "\xE2\x82\xAC"},
      {"UTF-16 lone surrogate", utf16(u"[A]\nk=x\xD800y", false), "A", "k", "x\xEF\xBF\xBDy"},
      // NUL.
      {"NUL ends a value", "[A]\nk=ab\0cd"s, "A", "k", "ab"},
      {"NUL ends a key name", "[A]\nk\0x=v"s, "A", "k", "v"},
      {"NUL ends a section name", "[A\0B]\nk=v"s, "A", "k", "v"},
      {"NUL ends the name asked for", "[A]\nk=v", "A\0B"s, "k\0z"s, "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("site.ini", c.file);
    EXPECT_EQ(read(c.section, c.key, "dflt"), c.expected);
    // The same bytes without disk or drive: if only the check above fails, look at how the file is
    // found or loaded; if both fail, at the parsing.
    EXPECT_EQ(profile_lookup(c.file, *ansi_, c.section, c.key, "dflt"), c.expected);
  }
}

TEST_F(profile_ini_test, unreadable_files_read_as_the_default) {
  write("site.ini", "[A]\nk=v");
  // This path exists but is a folder, so finding the name is not enough to give a value.
  fs::create_directory(dir_ + "/folder.ini");
  const struct {
    const char* what;
    std::string file, def, expected;
  } cases[] = {
      {"found through the drive, any case", "d:\\SITE.INI", "dflt", "v"},
      {"missing file", "D:\\none.ini", "dflt", "dflt"},
      {"unmapped drive", "Q:\\site.ini", "dflt", "dflt"},
      {"a folder", "D:\\folder.ini", "dflt", "dflt"},
      {"default loses its trailing blanks", "D:\\none.ini", " d  ", " d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read("A", "k", c.def, c.file), c.expected);
  }
}

TEST_F(profile_ini_test, files_over_16_mib_are_refused) {
  const std::string head = "[A]\nk=v\n";
  // head is 8 bytes, so 16777208 x's make exactly 16777216 bytes, which is still read; one byte
  // more is refused. k=v stands at the front of both files, so the second result comes from the
  // size and not from a value cut off.
  write("big.ini", head + std::string((16u << 20) - head.size(), 'x'));
  EXPECT_EQ(read("A", "k", "dflt", "D:\\big.ini"), "v");
  write("big.ini", head + std::string((16u << 20) - head.size() + 1, 'x'));
  EXPECT_EQ(read("A", "k", "dflt", "D:\\big.ini"), "dflt");
}

}  // namespace
}  // namespace agn
