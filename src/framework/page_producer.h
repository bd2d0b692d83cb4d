// The page producer: a template of stored lines and a tag handler of the module.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace agn {

// Called for each tag with its name as written, its parameter text, and the replacement
// text (empty on entry).
using tag_handler =
    std::function<void(std::string_view name, std::string_view params, std::string& replace)>;

// The template text: every line followed by CR LF, the last one too.
std::string template_text(std::span<const std::string_view> lines);

// A template split once into its tags, each with the plain text before it; every view points
// into the template text, which must outlive the split.
struct template_parts {
  struct tag {
    std::string_view text_before;
    std::string_view name;
    std::string_view params;
  };
  std::vector<tag> tags;
  std::string_view text_after;  // after the last tag
};

// Finds every tag "<#NAME params>"; a "<#NAME" that no ">" closes is plain text.
template_parts split_template(std::string_view text);

// Copies the text, replacing every tag "<#NAME params>" by what the handler leaves; without
// a handler, every tag vanishes.
std::string substitute_tags(std::string_view text, const tag_handler& on_tag);

// The same appended to out; replace is the handler's replacement text, emptied before each
// tag, so that a caller keeping both strings renders a page without allocating.
void substitute_tags(std::string& out, std::string_view text, const tag_handler& on_tag,
                     std::string& replace);

}  // namespace agn

namespace agn {

// A producer owned by a web module: its template text (built once, shared by every
// instance), split into its tags when the producer is made, and the module's tag handler, or
// none.
template <class Module>
class page_producer {
 public:
  using handler = void (Module::*)(std::string_view name, std::string_view params,
                                   std::string& replace);

  page_producer(Module& owner, const std::string& text, handler on_tag = nullptr)
      : owner_(owner), text_(text), parts_(split_template(text)), on_tag_(on_tag) {}

  // The template with every tag replaced, computed now from the module's fields.
  std::string content() const {
    std::string out;
    content(out);
    return out;
  }

  // The same appended to out. The replacement text is the producer's own, kept for the next
  // page: a producer serves one request at a time, as its module does.
  void content(std::string& out) const {
    out.reserve(out.size() + text_.size() + text_.size() / 2);
    for (const template_parts::tag& tag : parts_.tags) {
      out += tag.text_before;
      if (on_tag_ == nullptr) continue;
      replace_.clear();
      (owner_.*on_tag_)(tag.name, tag.params, replace_);
      out += replace_;
    }
    out += parts_.text_after;
  }

 private:
  Module& owner_;
  const std::string& text_;
  template_parts parts_;
  handler on_tag_;
  mutable std::string replace_;
};

}  // namespace agn
