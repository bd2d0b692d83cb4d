// Which text and which code pages let ASCII go into the answer without conversion.
#include "shell/ascii_text.h"

#include <gtest/gtest.h>

#include <string>

namespace agn {
namespace {

TEST(AsciiText, HighBitAnywhereIsNotAscii) {
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii(std::string("a\0\x7F", 3)));
  // A high byte at every place of a text longer than one word, past its words too.
  const std::string plain(21, 'x');
  EXPECT_TRUE(is_ascii(plain));
  for (std::size_t at = 0; at < plain.size(); ++at) {
    std::string text = plain;
    text[at] = '\x80';
    EXPECT_FALSE(is_ascii(text)) << at;
  }
}

TEST(AsciiText, CodePagesThatKeepAscii) {
  const std::pair<std::string, bool> cases[] = {
      {"windows-1252", true}, {"UTF-8", true},     {"CP850", true},
      {"IBM037", false},      {"UTF-16LE", false},
  };
  for (const auto& [name, keeps] : cases) {
    EXPECT_EQ(code_page_keeps_ascii(*code_page::open(name)), keeps) << name;
  }
}

}  // namespace
}  // namespace agn
