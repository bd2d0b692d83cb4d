// Fuzzes template substitution. The handler sees each tag as views into the template, so the
// fuzzer knows where every tag stood: it checks that each is "<#", a name, blanks, parameters
// without ">" and a ">", that the output is the template with exactly those spans replaced in
// one pass (a replacement holding a tag is not substituted again), that no text left as it
// stands holds a tag that a later ">" would close, and that no handler means empty
// replacements.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/page_producer.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "template_fuzzer: %s\n", what);
  std::abort();
}

bool name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool name_char(char c) {
  return name_start(c) || (c >= '0' && c <= '9');
}

struct tag_seen {
  std::size_t start;  // of "<#"
  std::size_t end;    // one past ">"
  std::string replacement;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses what the handler answers: nothing, a fixed text, a text holding a
  // tag of its own, or the tag's name and parameters.
  const int mode = raw[0] % 4;
  const std::string_view text(reinterpret_cast<const char*>(raw) + 1, size - 1);

  std::vector<tag_seen> tags;
  const std::string out = agn::substitute_tags(
      text, [&](std::string_view name, std::string_view params, std::string& replace) {
        if (!replace.empty()) fail("replacement not empty on entry");
        const std::size_t name_at = static_cast<std::size_t>(name.data() - text.data());
        const std::size_t params_at = static_cast<std::size_t>(params.data() - text.data());
        if (name_at < 2 || name_at + name.size() > text.size()) fail("name outside the text");
        if (params_at < name_at + name.size() || params_at + params.size() >= text.size()) {
          fail("parameters outside the text");
        }
        if (text[name_at - 2] != '<' || text[name_at - 1] != '#') fail("tag without <#");
        if (name.empty() || !name_start(name[0])) fail("name start");
        for (const char c : name) {
          if (!name_char(c)) fail("name character");
        }
        if (name_at + name.size() < text.size() && name_char(text[name_at + name.size()])) {
          fail("name cut short");
        }
        for (std::size_t i = name_at + name.size(); i < params_at; ++i) {
          if (text[i] != ' ') fail("non-blank between name and parameters");
        }
        if (!params.empty() && params.front() == ' ') fail("parameters begin with a blank");
        if (params.find('>') != std::string_view::npos) fail("parameters hold >");
        if (text[params_at + params.size()] != '>') fail("tag not closed by >");
        if (!tags.empty() && name_at - 2 < tags.back().end) fail("tags overlap or go backwards");
        switch (mode) {
          case 1:
            replace = "x";
            break;
          case 2:
            replace = "<#AGAIN>";
            break;
          case 3:
            replace = std::string(name) + "|" + std::string(params);
            break;
          default:
            break;
        }
        tags.push_back({name_at - 2, params_at + params.size() + 1, replace});
      });

  std::string expected;
  std::size_t pos = 0;
  for (const tag_seen& tag : tags) {
    const std::string_view gap = text.substr(pos, tag.start - pos);
    // Text copied as it stands holds no "<#NAME" unless that is never closed.
    for (std::size_t lt = gap.find("<#"); lt != std::string_view::npos;
         lt = gap.find("<#", lt + 1)) {
      if (lt + 2 < gap.size() && name_start(gap[lt + 2])) fail("a closed tag was copied");
    }
    expected += gap;
    expected += tag.replacement;
    pos = tag.end;
  }
  const std::string_view rest = text.substr(pos);
  for (std::size_t lt = rest.find("<#"); lt != std::string_view::npos;
       lt = rest.find("<#", lt + 1)) {
    if (lt + 2 < rest.size() && name_start(rest[lt + 2]) &&
        rest.find('>', lt + 3) != std::string_view::npos) {
      fail("a tag closed later was left in the text");
    }
  }
  expected += rest;
  if (out != expected) fail("output is not the template with its tags replaced");

  if (mode == 0 && agn::substitute_tags(text, nullptr) != out) {
    fail("no handler differs from empty replacements");
  }
  return 0;
}
