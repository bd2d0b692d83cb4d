/*
 * Pins down the text functions that rewrite component paths and judge component URLs. The
 * replacement tests check both the resulting text and what is written through a reference: a
 * 16-bit position, or a string that is overwritten. The URL rules come in two independent halves:
 * is_safe_component_url looks at the URL alone, while joins_under_root asks whether root and URL,
 * simply put together, stay below the root. An empty URL shows the difference, as it passes the
 * first and fails the second when the root has no closing separator.
 */
#include "launch/text_rules.h"

#include <gtest/gtest.h>

namespace agn {
namespace {

TEST(TextRules, ReplaceAllRecordsTheLatestPosition) {
  // A value no match could produce, so that an untouched j can be told from a written one.
  std::int16_t j = -7;
  EXPECT_EQ(replace_all("Nomina Mensual Final", " ", "%20", j), "Nomina%20Mensual%20Final");
  // The first replacement gives "Nomina%20Mensual Final", where the blank has index 16; positions
  // count from one, hence 17.
  EXPECT_EQ(j, 17);  // the second blank, counted in the text as it stands after the first
  j = -7;
  EXPECT_EQ(replace_all("sin", " ", "%20", j), "sin");
  EXPECT_EQ(j, -7);
  EXPECT_EQ(replace_all("a%20b%20", "%20", " ", j), "a b ");
  EXPECT_EQ(replace_all("%%2020", "%20", " ", j), "% 20");
}

TEST(TextRules, ReplaceAllKeepsGoingPastTheSixteenBitRange) {
  std::int16_t j = 0;
  // The blank is at position 40001, beyond what an int16 holds. The recorded position stops at
  // 32767, yet the text is still replaced.
  const std::string long_name = std::string(40000, 'x') + " y";
  EXPECT_EQ(replace_all(long_name, " ", "%20", j), std::string(40000, 'x') + "%20y");
  EXPECT_EQ(j, 32767);
}

TEST(TextRules, FirstOcxIgnoringCase) {
  EXPECT_EQ(replace_first_ignoring_case("C:\\Web\\ardeno/bin/Prog.OCX", ".ocx", ".xqal"),
            "C:\\Web\\ardeno/bin/Prog.xqal");
  // The first match wins even inside a folder name; the real extension then stays.
  EXPECT_EQ(replace_first_ignoring_case("C:\\a.ocx\\b.ocx", ".ocx", ".xqal"), "C:\\a.xqal\\b.ocx");
  EXPECT_EQ(replace_first_ignoring_case("C:\\bin\\prog.cab", ".ocx", ".xqal"), "C:\\bin\\prog.cab");
  // Into a string that held a longer path: nothing of it is left.
  std::string out(80, 'z');
  // This form overwrites its first argument: the 80 characters shrink to the result, and without a
  // match the source is copied whole.
  replace_first_ignoring_case(out, "C:\\b.Ocx", ".ocx", ".xqal");
  EXPECT_EQ(out, "C:\\b.xqal");
  replace_first_ignoring_case(out, "C:\\b.cab", ".ocx", ".xqal");
  EXPECT_EQ(out, "C:\\b.cab");
}

TEST(TextRules, LastCharacterIsAWholeSequence) {
  EXPECT_EQ(last_character("Nomina."), ".");
  EXPECT_EQ(last_character(""), "");
  // The last character here takes two bytes in UTF-8, and cutting between them would leave invalid
  // text.
  EXPECT_EQ(last_character("N\xC3\xB3mina\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(character_count("\xC3\xA9"), 1u);
}

TEST(TextRules, ComponentUrlRefusal) {
  struct url_case {
    std::string_view url;
    bool safe;
  };
  // A component of only dots and blanks is refused once it has two dots, so ". ." fails while "."
  // and "..b" pass. Control bytes and 0x7F are refused, but bytes above pass, even a lone \xE9.
  // The NUL row gives its length because a plain literal would end at the NUL.
  const url_case cases[] = {
      {"/ardeno/bin/Prog.OCX", true},
      {"controles/Nomina.ocx", true},
      {"/a/.hidden/b..c.ocx", true},
      {"/a/./b.ocx", true},
      {"/../../etc/x.ocx", false},
      {"..\\..\\x.ocx", false},
      {"/a/ .. /x.ocx", false},
      {"/a/.../x.ocx", false},
      {"/a/..", false},
      {"C:/x.ocx", false},
      {"/a/b.ocx:stream", false},
      {"//server/share/x.ocx", false},
      {"\\\\server\\share\\x.ocx", false},
      {"/\\x.ocx", false},
      {std::string_view("/a\0b.ocx", 8), false},
      {"/a\tb.ocx", false},
      {"/a/b\r\n.ocx", false},
      {"/a/b\x7F.ocx", false},
      {"/a/. ./x.ocx", false},
      {"/a/..b/x.ocx", true},
      {"/a/b c/x y.ocx", true},
      {"/a/\xC3\xA9/\xE9.ocx", true},
      {"/a/x.ocx/ ..", false},
      {".", true},
      {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_component_url(c.url), c.safe) << c.url;
  }
}

TEST(TextRules, ComponentUrlJoinsUnderTheRootOnlyAcrossASeparator) {
  struct join_case {
    std::string_view root;
    std::string_view url;
    bool under;
  };
  // The separator may end the root or begin the URL, and either slash counts. A blank before it
  // does not.
  const join_case cases[] = {
      {"D:\\Sitios\\Erp", "/controles/Nomina.ocx", true},
      {"D:\\Sitios\\Erp", "\\controles\\Nomina.ocx", true},
      {"D:\\Sitios\\Erp\\", "controles/Nomina.ocx", true},
      {"D:/Sitios/Erp/", "controles/Nomina.ocx", true},
      {"D:\\Sitios\\Erp\\", "", true},
      {"D:\\Sitios\\Erp", "/", true},
      {"D:\\Sitios\\Erp", "_old/Secret.ocx", false},  // D:\Sitios\Erp_old\Secret.ocx
      {"D:\\Sitios\\Erp", ".ocx", false},             // D:\Sitios\Erp.ocx
      {"D:\\Sitios\\Erp", "", false},                 // D:\Sitios\Erp.xqpl on the HR routes
      {"D:\\Sitios\\Erp", " /x.ocx", false},
      {"D:", "x.ocx", false},  // relative to the drive's current folder
      {"", "controles/x.ocx", false},
      {"", "/controles/x.ocx", true},  // a rooted path without a drive, refused by the map
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joins_under_root(c.root, c.url), c.under) << c.root << " + " << c.url;
  }
}

}  // namespace
}  // namespace agn
