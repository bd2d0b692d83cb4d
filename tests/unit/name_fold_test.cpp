// Names compared as the Windows hosts compare them, and the folded form that keys a table of
// names: both must give the same answer for every pair.
#include <gtest/gtest.h>

#include "platform/unicode_text.h"

namespace agn {
namespace {

TEST(NameFold, FoldedFormsAreEqualExactlyWhenNamesMatch) {
  struct row {
    std::string a, b;
    bool match;
  };
  const row rows[] = {
      {"Prog.OCX", "prog.ocx", true},
      {"N\u00d3MINA", "n\u00f3mina", true},    // Latin-1 capital and small letter
      {"\u00c0\u00de", "\u00e0\u00fe", true},  // the ends of the Latin-1 capitals
      {"\u00d7", "\u00f7", false},             // the multiplication sign is no letter
      {"\u0100", "\u0101", false},             // beyond Latin-1: compared as they are
      {"prog.ocx", "prog.ocx ", false},
      {"a\xC3", "A\xC3", true},  // a lone lead byte at the end
      {"\x93\xC3\x80", "\x93\xC3\xA0", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.a + " / " + r.b);
    EXPECT_EQ(names_match(r.a, r.b), r.match);
    EXPECT_EQ(fold_name(r.a) == fold_name(r.b), r.match);
  }
}

}  // namespace
}  // namespace agn
