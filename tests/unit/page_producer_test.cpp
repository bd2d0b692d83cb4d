/*
 * Covers the way from template to page: template_text joins lines, ending each with CR LF, and
 * substitute_tags puts what the handler writes in place of each tag. page_producer ties such a
 * text to a module object, whose member function answers the tags from its fields. Recording the
 * handler's calls lets the table check the name and parameters passed as well as the text that
 * comes out.
 */
#include "framework/page_producer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agn {
namespace {

// Answers A and LONG_NAME_2; records every call as "name|params".
struct recording_handler {
  std::vector<std::string> calls;
  tag_handler get() {
    return [this](std::string_view name, std::string_view params, std::string& replace) {
      EXPECT_TRUE(replace.empty()) << "replacement not empty on entry for " << name;
      calls.push_back(std::string(name) + "|" + std::string(params));
      if (name == "A") replace = "[a]";
      if (name == "LONG_NAME_2") replace = "<#A>";  // a replacement is not scanned again
    };
  }
};

TEST(PageProducer, TemplateTextEndsEveryLineWithCrLf) {
  struct row {
    std::vector<std::string_view> lines;
    std::string text;
  };
  const row rows[] = {
      {{}, ""},
      {{""}, "\r\n"},
      {{"<html>", "  <body> ", "\t", "</html>"}, "<html>\r\n  <body> \r\n\t\r\n</html>\r\n"},
  };
  for (const row& r : rows) EXPECT_EQ(template_text(r.lines), r.text);
}

TEST(PageProducer, SubstitutesTags) {
  struct row {
    std::string text;
    std::string out;
    std::vector<std::string> calls;
  };
  // A tag runs to the next closing bracket, so in "<#A <#A>" there is one call, with "<#A" as its
  // parameters. The blank after a name is dropped, while the "-" that ends the name in "<#A-B>"
  // stays in the parameters.
  const row rows[] = {
      {"no tags", "no tags", {}},
      {"x<#A>y", "x[a]y", {"A|"}},
      {"<#A><#A>\r\n<#A>", "[a][a]\r\n[a]", {"A|", "A|", "A|"}},
      {"<#NADA>", "", {"NADA|"}},  // unanswered tag vanishes
      {"<#a>", "", {"a|"}},        // names as written, case kept
      {"<#LONG_NAME_2>", "<#A>", {"LONG_NAME_2|"}},
      {"<#_x9>", "", {"_x9|"}},
      {"<#A p=1 q>", "[a]", {"A|p=1 q"}},
      {"<#A-B>", "[a]", {"A|-B"}},  // the name ends at its first other character
      {"a < b <= c <", "a < b <= c <", {}},
      {"<b><#>< #A><#9A><##A>", "<b><#>< #A><#9A><##A>", {}},
      {"x<#A", "x<#A", {}},  // never closed: copied as text
      {"<#A <#A>", "[a]", {"A|<#A"}},
      {"<#A>tail<#B", "[a]tail<#B", {"A|"}},
      {"\u00F1<#A>\u20AC", "\u00F1[a]\u20AC", {"A|"}},
  };
  for (const row& r : rows) {
    // A fresh recorder for each row keeps the calls of one row out of the next.
    recording_handler h;
    EXPECT_EQ(substitute_tags(r.text, h.get()), r.out) << r.text;
    EXPECT_EQ(h.calls, r.calls) << r.text;
  }
}

TEST(PageProducer, WithoutHandlerEveryTagVanishes) {
  EXPECT_EQ(substitute_tags("a<#A>b<#NADA x>c<d", nullptr), "abc<d");
  EXPECT_EQ(substitute_tags("a<#A>b", tag_handler{}), "ab");
}

struct module_with_fields {
  std::string title = "first";
  // A name not handled here leaves replace empty, so the OTRO tag vanishes while its line end
  // stays.
  void on_tag(std::string_view name, std::string_view, std::string& replace) {
    if (name == "TITULO") replace = title;
  }
};

TEST(PageProducer, ContentReadsTheFieldsAtTheTimeOfTheCall) {
  const std::string_view lines[] = {"<title><#TITULO></title>", "<#OTRO>"};
  const std::string text = template_text(lines);
  module_with_fields m;
  const page_producer<module_with_fields> producer(m, text, &module_with_fields::on_tag);
  EXPECT_EQ(producer.content(), "<title>first</title>\r\n\r\n");
  // The producer is not rebuilt: content must ask the handler again on each call to show the new
  // title.
  m.title = "second";
  EXPECT_EQ(producer.content(), "<title>second</title>\r\n\r\n");
  const page_producer<module_with_fields> bare(m, text);
  EXPECT_EQ(bare.content(), "<title></title>\r\n\r\n");
}

}  // namespace
}  // namespace agn
