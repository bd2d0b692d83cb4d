// UTF-8 helpers shared by the code pages, the INI reader and the path lookup.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agn {

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

// Length of the well-formed UTF-8 sequence at the start of s and its code point, or 0 when the
// first byte does not begin one (stray continuation, overlong form, surrogate, beyond
// U+10FFFF, cut short).
std::size_t decode_utf8(std::string_view s, char32_t& c);

// The text with every byte that begins no well-formed sequence made "?", one per byte, as
// every code page does before it narrows: what the system then rejects is a whole character.
std::string with_ill_formed_as_question(std::string_view text);

// Two UTF-8 names equal as the Windows hosts compare file, section and key names: ASCII A-Z
// and the Latin-1 capitals (U+00C0..U+00DE but U+00D7) match their small letters.
bool names_match(std::string_view a, std::string_view b);

// The name with those capitals folded to small letters: two names match exactly when their
// folded forms are equal, so the folded form can key a table of names.
std::string fold_name(std::string_view name);

}  // namespace agn
