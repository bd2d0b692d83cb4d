// The page producer's template text and its tag substitution.
#include "framework/page_producer.h"

namespace agn {
namespace {

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

}  // namespace

std::string template_text(std::span<const std::string_view> lines) {
  std::size_t size = 0;
  for (const std::string_view line : lines) size += line.size() + 2;
  std::string text;
  text.reserve(size);
  for (const std::string_view line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

// One pass: plain text runs up to the next "<#", found by its "#", which pages hold far less
// often than "<". A "<#NAME" that no ">" closes is not a tag and stays plain text, like the
// rest of the text after it.
template_parts split_template(std::string_view text) {
  template_parts parts;
  std::size_t pos = 0;
  std::size_t search = pos + 1;  // where the next "#" may stand
  while (search < text.size()) {
    const std::size_t hash = text.find('#', search);
    if (hash == std::string_view::npos) break;
    search = hash + 1;
    if (text[hash - 1] != '<' || hash + 1 >= text.size() || !is_name_start(text[hash + 1])) {
      continue;
    }
    const std::size_t lt = hash - 1;
    std::size_t name_end = lt + 3;
    while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
    const std::size_t gt = text.find('>', name_end);
    if (gt == std::string_view::npos) break;
    std::size_t params_start = name_end;
    while (params_start < gt && text[params_start] == ' ') ++params_start;
    parts.tags.push_back({text.substr(pos, lt - pos), text.substr(lt + 2, name_end - lt - 2),
                          text.substr(params_start, gt - params_start)});
    pos = gt + 1;
    search = pos + 1;
  }
  parts.text_after = text.substr(pos);
  return parts;
}

std::string substitute_tags(std::string_view text, const tag_handler& on_tag) {
  std::string out;
  out.reserve(text.size());
  std::string replace;
  substitute_tags(out, text, on_tag, replace);
  return out;
}

void substitute_tags(std::string& out, std::string_view text, const tag_handler& on_tag,
                     std::string& replace) {
  const template_parts parts = split_template(text);
  for (const template_parts::tag& tag : parts.tags) {
    out += tag.text_before;
    if (!on_tag) continue;
    replace.clear();
    on_tag(tag.name, tag.params, replace);
    out += replace;
  }
  out += parts.text_after;
}

}  // namespace agn
