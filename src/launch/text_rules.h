// Small text rules of the launchers, pure and shared by the ERP, HR and legacy routes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ascii.h"

namespace agn {

// Replaces every occurrence of from by to, one at a time from the first; position receives
// the character position (from 1) of the latest replacement, or keeps its value if none.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to,
                        std::int16_t& position);
// The same written into out, which must not be the text's own string.
void replace_all(std::string& out, std::string_view text, std::string_view from,
                 std::string_view to, std::int16_t& position);

// The text with its first occurrence of from (ASCII letters compared without regard to case)
// replaced by to; unchanged when there is none.
std::string replace_first_ignoring_case(std::string_view text, std::string_view from,
                                        std::string_view to);
// The same written into out, which must not be the text's own string.
void replace_first_ignoring_case(std::string& out, std::string_view text, std::string_view from,
                                 std::string_view to);

// Whether the text holds what (ASCII letters compared without regard to case).
bool contains_ignoring_case(std::string_view text, std::string_view what);

// The last character (a whole UTF-8 sequence) of the text, or empty text.
std::string last_character(std::string_view text);

// Number of characters (UTF-8 sequences) of the text.
std::size_t character_count(std::string_view text);

// A component URL that may be appended to a site root: no segment of dots and blanks with two
// dots or more, no ":", no control character, no leading pair of separators.
bool is_safe_component_url(std::string_view url);

// Whether the site root directly followed by the component URL names a path under the root:
// the root ends with a separator or the URL begins with one. Otherwise the URL's first name is
// glued onto the root's last, and "Erp" with "_old/x.ocx" names a file beside the root.
bool joins_under_root(std::string_view root, std::string_view url);

}  // namespace agn
