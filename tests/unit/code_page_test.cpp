#include "platform/code_page.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace agn {
namespace {

std::string all_bytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

// Every byte widens to well-formed UTF-8 of a single character.
void expect_one_char_each(const code_page& page) {
  for (int b = 0; b < 256; ++b) {
    const std::string wide = page.widen(std::string(1, static_cast<char>(b)));
    ASSERT_FALSE(wide.empty()) << b;
    const unsigned char lead = static_cast<unsigned char>(wide[0]);
    const std::size_t expected = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    EXPECT_EQ(wide.size(), expected) << "byte " << b;
  }
}

// The answer's page is narrowed where it stands: it must give the bytes narrow gives.
std::string narrowed_in_place(const code_page& page, std::string text) {
  EXPECT_TRUE(page.narrow_in_place(text));
  return text;
}

TEST(CodePage1252, OpensByItsAliasesUnderOneName) {
  for (const char* alias : {"windows-1252", "Windows-1252", "WINDOWS-1252", "cp1252", "CP1252"}) {
    EXPECT_EQ(code_page::open(alias)->name(), "windows-1252") << alias;
  }
}

TEST(CodePage1252, EveryByteRoundTrips) {
  const auto page = code_page::open("windows-1252");
  const std::string bytes = all_bytes();
  EXPECT_EQ(page->narrow(page->widen(bytes)), bytes);
  expect_one_char_each(*page);
}

// A page that says it keeps ASCII lets the query skip its converter: it must widen and narrow
// every ASCII byte to itself, alone and inside a longer text.
TEST(CodePage1252, KeepsAsciiAsItSays) {
  const auto page = code_page::open("windows-1252");
  ASSERT_TRUE(page->keeps_ascii());
  std::string all;
  for (int byte = 0; byte < 0x80; ++byte) all += static_cast<char>(byte);
  EXPECT_EQ(page->widen(all), all);
  EXPECT_EQ(page->narrow(all), all);
  EXPECT_FALSE(code_page::open("CP850")->keeps_ascii());  // unknown for a system converter
}

TEST(CodePage1252, KnownCharacters) {
  struct row {
    std::string byte;
    std::string utf8;
  };
  const row rows[] = {
      {"\x80", "\u20AC"},  // euro sign
      {"\x81", "\u0081"}, {"\x8D", "\u008D"}, {"\x8F", "\u008F"},
      {"\x90", "\u0090"}, {"\x9D", "\u009D"},  // undefined bytes pass as C1 controls
      {"\x8A", "\u0160"}, {"\x93", "\u201C"}, {"\x99", "\u2122"},
      {"\x9F", "\u0178"}, {"\xA0", "\u00A0"}, {"\xD1", "\u00D1"},
      {"\xFF", "\u00FF"}, {"A", "A"},         {std::string(1, '\0'), std::string(1, '\0')},
  };
  const auto page = code_page::open("cp1252");
  for (const row& r : rows) {
    EXPECT_EQ(page->widen(r.byte), r.utf8);
    EXPECT_EQ(page->narrow(r.utf8), r.byte);
    EXPECT_EQ(narrowed_in_place(*page, "<" + r.utf8 + ">"), "<" + r.byte + ">");
  }
}

// ASCII runs are skipped several bytes at a time: a character outside ASCII is converted
// wherever it falls in a text of any length.
TEST(CodePage1252, ConvertsAtEveryPositionOfLongerTexts) {
  const auto page = code_page::open("windows-1252");
  for (std::size_t length = 1; length <= 140; ++length) {  // past two 64-byte steps
    for (std::size_t at = 0; at < length; ++at) {
      std::string bytes(length, 'a');
      bytes[at] = '\xD1';
      std::string utf8(length, 'a');
      utf8.replace(at, 1, "\u00D1");
      ASSERT_EQ(page->widen(bytes), utf8) << at << " of " << length;
      ASSERT_EQ(page->narrow(utf8), bytes) << at << " of " << length;
      ASSERT_EQ(narrowed_in_place(*page, utf8 + utf8), bytes + bytes) << at << " of " << length;
    }
  }
}

TEST(CodePage1252, WhatThePageLacksBecomesQuestionMarks) {
  struct row {
    std::string utf8;
    std::string bytes;
  };
  const row rows[] = {
      {"\u0100", "?"},                // beyond Latin-1, not in the page
      {"\u0080", "?"},                // C1 control the page puts the euro in place of
      {"\u0082", "?"},                // C1 control of a defined byte
      {"a\u4E2D\u6587b", "a??b"},     // one "?" per character, not per byte
      {"\U0001F600", "?"},            // four-byte character
      {"x\xFFy", "x?y"},              // invalid lead byte
      {"\xE2\x82", "??"},             // cut-short sequence: each byte
      {"\xC0\xAF", "??"},             // overlong "/"
      {"\xED\xA0\x80", "???"},        // encoded surrogate
      {"\xE2\x82\xAC\x80", "\x80?"},  // euro, then a stray continuation byte
  };
  const auto page = code_page::open("windows-1252");
  for (const row& r : rows) {
    EXPECT_EQ(page->narrow(r.utf8), r.bytes) << r.utf8;
    EXPECT_EQ(narrowed_in_place(*page, r.utf8 + "z" + r.utf8), r.bytes + "z" + r.bytes) << r.utf8;
  }
}

TEST(CodePageIconv, Latin9DiffersFromLatin1WhereItShould) {
  const auto page = code_page::open("ISO-8859-15");
  EXPECT_EQ(page->name(), "ISO-8859-15");
  EXPECT_EQ(page->widen("\xA4"), "\u20AC");
  EXPECT_EQ(page->narrow("\u20AC"), "\xA4");
  EXPECT_EQ(page->narrow("\u00A4"), "?");  // currency sign is gone in this page
  EXPECT_EQ(page->narrow("ma\u00F1ana \u4E2D!"),
            "ma\xF1"
            "ana ?!");
  EXPECT_EQ(page->narrow("a\xFF"
                         "b"),
            "a?b");
  const std::string bytes = all_bytes();
  EXPECT_EQ(page->narrow(page->widen(bytes)), bytes);
}

// A system converter cannot say its characters never grow: it leaves the text for narrow.
TEST(CodePageIconv, DoesNotNarrowInPlace) {
  std::string text = "N\u00F3mina";
  EXPECT_FALSE(code_page::open("ISO-8859-15")->narrow_in_place(text));
  EXPECT_EQ(text, "N\u00F3mina");
}

TEST(CodePageIconv, Cp850) {
  const auto page = code_page::open("CP850");
  EXPECT_EQ(page->widen("\xA5"), "\u00D1");
  EXPECT_EQ(page->narrow("\u00D1\u20AC"), "\xA5?");
  expect_one_char_each(*page);
}

TEST(CodePageIconv, UndefinedBytesWidenToReplacementCharacter) {
  // Bytes 0x80-0xBF never begin a UTF-8 sequence; a truncated sequence ends the text.
  const auto page = code_page::open("UTF-8");
  EXPECT_EQ(page->widen("a\x80"
                        "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(page->widen("a\xE2\x82"), "a\uFFFD\uFFFD");
  EXPECT_EQ(page->widen("\u00F1"), "\u00F1");
}

TEST(CodePageIconv, UnknownNamesAreRefused) {
  for (const char* name : {"no-such-page", ""}) {
    EXPECT_THROW(code_page::open(name), std::invalid_argument) << name;
  }
}

TEST(CodePageIconv, SharedAcrossThreads) {
  const auto page = code_page::open("ISO-8859-15");
  const std::string bytes = all_bytes();
  const std::string wide = page->widen(bytes);
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (page->widen(bytes) != wide || page->narrow(wide) != bytes) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace agn
