/*
 * Checks that text placed in script, HTML, CSS, delimited lists and percent-encoded addresses
 * comes out with exactly the escapes that context needs. Most tests run tables of literal inputs
 * and results. Where an escaper works in blocks or in one pass, its output is compared with one
 * built the slow way, over many positions or every byte value. The tests share no state and can
 * run in any order.
 */
#include "text/escaping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agn {
namespace {

struct escape_case {
  std::string_view input;
  std::string_view script;
  std::string_view html;
  std::string_view css;
};

TEST(Escaping, EachContextEscapesItsOwnCharactersOnly) {
  // A CSS escape ends in a blank because hex digits may follow: a"b gives \22 and a blank, without
  // which the b would be read as part of the number. The script form hides < so that </script>
  // can't end the block, and escapes U+2028 and U+2029, which older JavaScript takes for line
  // ends. HTML leaves the apostrophe alone, so attribute values need double quotes.
  const escape_case cases[] = {
      {"plain text 123", "plain text 123", "plain text 123", "plain text 123"},
      {"a\"b", "a\\\"b", "a&quot;b", "a\\22 b"},
      {"a\\b", "a\\\\b", "a\\b", "a\\5C b"},
      {"it's", "it's", "it's", "it\\27 s"},
      {"</script>", "\\u003C/script>", "&lt;/script&gt;", "\\3C /script>"},
      {"x\r\ny", "x\\r\\ny", "x\r\ny", "x\\D \\A y"},
      {"&amp;", "&amp;", "&amp;amp;", "&amp;"},
      {"a;b,c", "a;b,c", "a;b,c", "a;b,c"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\\u2028|\\u2029", "\xE2\x80\xA8|\xE2\x80\xA9",
       "\xE2\x80\xA8|\xE2\x80\xA9"},
      {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC",
       "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(escape_script(c.input), c.script);
    EXPECT_EQ(escape_html(c.input), c.html);
    EXPECT_EQ(escape_css(c.input), c.css);
  }
}

// The scans look at several bytes at a time: an escaped character is found wherever it falls
// in a text of any length, and two side by side are both escaped.
TEST(Escaping, EscapesAtEveryPositionOfLongerTexts) {
  struct context {
    std::string (*escape)(std::string_view);
    std::string_view character;
    std::string_view name;
  };
  // The rows with equal character and name are near misses that must pass unchanged. The euro
  // sign, for one, begins with the same byte as U+2029.
  const context contexts[] = {{escape_html, "&", "&amp;"},
                              {escape_html, "\"", "&quot;"},
                              {escape_html, ">", "&gt;"},
                              {escape_html, "<", "&lt;"},
                              {escape_html, "'", "'"},  // one bit from '&': not escaped
                              {escape_html, "$", "$"},
                              {escape_html, ":", ":"},
                              {escape_css, "'", "\\27 "},
                              {escape_css, "\n", "\\A "},
                              {escape_css, "\\", "\\5C "},
                              {escape_script, "\"", "\\\""},
                              {escape_script, "<", "\\u003C"},
                              {escape_script, "\xE2\x80\xA9", "\\u2029"},
                              {escape_script, "\xE2\x82\xAC", "\xE2\x82\xAC"}};
  for (const context& c : contexts) {
    // Lengths 1 to 40 with every position give 820 texts for each row, which covers whole blocks,
    // their edges and the shorter rest at the end.
    for (std::size_t length = 1; length <= 40; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'x');
        // One x is replaced by the whole character, so with a three-byte one the text is two bytes
        // longer than length.
        text.replace(at, 1, c.character);
        std::string expected(length, 'x');
        expected.replace(at, 1, c.name);
        ASSERT_EQ(c.escape(text), expected) << c.character << " at " << at << " of " << length;
      }
    }
    const std::string pair =
        std::string(9, 'y') + std::string(c.character) + std::string(c.character);
    EXPECT_EQ(c.escape(pair), std::string(9, 'y') + std::string(c.name) + std::string(c.name));
  }
}

TEST(Escaping, ScriptLineWrapsTheEscapedValue) {
  EXPECT_EQ(script_line("men_para", "a\"b"), "window.document.forma1.men_para = \"a\\\"b\";");
  EXPECT_EQ(script_line("S", ""), "window.document.forma1.S = \"\";");
}

// A value is quoted for a blank, a control character, the semicolon or a quote, and its own quotes
// are doubled. A comma is no separator here and stays bare, and an empty value leaves just its
// place between semicolons.
TEST(Escaping, DelimitedJoinQuotesOnlyWhatItMust) {
  struct join_case {
    std::vector<std::string> values;
    std::string_view joined;
  };
  const join_case cases[] = {
      {{"a", "b"}, "a;b"},
      {{"", "b", ""}, ";b;"},
      {{"a b"}, "\"a b\""},
      {{"a;b"}, "\"a;b\""},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"comma,kept"}, "comma,kept"},
      {{"\xE2\x82\xAC"}, "\xE2\x82\xAC"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_delimited(c.values), c.joined);
  }
}

// The one-pass join of the ERP viewer's list against the three steps it stands for: the
// delimited join, every double quote dropped, the markup escape.
TEST(Escaping, UnquotedMarkupJoinIsTheDelimitedJoinWithoutItsQuotes) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"a", "b"},
      {"", "b", ""},
      {"a b", "x;y", "say \"hi\"", "\""},
      {"R&D <1> \"q\"", "tab\there", "\xE2\x82\xAC"},
      {"&&", "<>", "\"\"\"", "", "TCP", "", ""},
      {"CRITERIA=A\xC3\x91O=2026", "/ardenocgi/AGnGener.dll/opcion?N&5A&/ardeno/bin/N.ocx"},
  };
  for (const auto& values : cases) {
    std::string list;
    // Whether a value gets quotes here makes no difference to the result, as all of them are
    // erased below.
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) list += ';';
      append_delimited(list, {values[i]});
    }
    // Must come before the markup escape, which would turn the quotes into &quot; and keep them.
    // The value say "hi" is joined as "say ""hi""" and ends as say hi.
    std::erase(list, '"');
    // Text already in the string shows that the functions append and don't overwrite.
    std::string expected = "kept:";
    append_html(expected, list);

    std::string out = "kept:";
    append_html_joined_unquoted(out, values);
    EXPECT_EQ(out, expected) << list;
  }
  std::string single;
  const std::string_view one[] = {"\"<only>\""};
  append_html_joined_unquoted(single, one);
  EXPECT_EQ(single, "&lt;only&gt;");
}

// The UTF-8 input is converted to the code page first, so ñ (two bytes) and € (three bytes) each
// give a single %XX.
TEST(Escaping, PercentEncodingWorksOnTheCodePageBytes) {
  const auto ansi = code_page::open("windows-1252");
  EXPECT_EQ(percent_encode("AZaz09-_.~", *ansi), "AZaz09-_.~");
  EXPECT_EQ(percent_encode("Nomina Mensual", *ansi), "Nomina%20Mensual");
  EXPECT_EQ(percent_encode("X=10&y\r\n", *ansi), "X%3D10%26y%0D%0A");
  EXPECT_EQ(percent_encode("\xC3\xB1\xE2\x82\xAC", *ansi), "%F1%80");  // ñ €
  EXPECT_EQ(percent_encode("/a/b.ocx", *ansi), "%2Fa%2Fb.ocx");
}

// Every byte, each after text already in the string: the 66 unreserved ones as they are, the
// rest as %XX in capitals.
TEST(Escaping, PercentEncodingOfEveryByte) {
  const std::string_view unreserved =
      "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~";
  std::string expected = "x=";
  std::string bytes;
  // An int, as an unsigned char would wrap from 255 to 0 and never end the loop.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    bytes += c;
    if (unreserved.find(c) != std::string_view::npos) {
      expected += c;
    } else {
      const char hex[] = "0123456789ABCDEF";
      expected += {'%', hex[b >> 4], hex[b & 15]};
    }
  }
  std::string out = "x=";
  append_percent_encoded_bytes(out, bytes);
  EXPECT_EQ(out, expected);
  // 2 bytes of "x=", 66 kept and 190 written as three characters: 638.
  EXPECT_EQ(out.size(), 2 + 66 + 3 * (256 - 66));
}

}  // namespace
}  // namespace agn
