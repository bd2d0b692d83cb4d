// How a value is written where it lands in a page, and the joins the pages use. Each is a
// pure function; a value without the characters it escapes comes out unchanged. The append_
// forms write after what out holds, so that a page is built in one buffer without a
// temporary per value; the others return the same text as a string of its own.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/code_page.h"

namespace agn {

// Inside the double quotes of a script string: \\ \" \r \n \u2028 \u2029 and \u003C for "<".
std::string escape_script(std::string_view text);
void append_script(std::string& out, std::string_view text);

// In markup (attribute values, text, the title): &amp; &lt; &gt; &quot;.
std::string escape_html(std::string_view text);
void append_html(std::string& out, std::string_view text);

// In the style block: a backslash, the code in capital hex and one blank, for ' " \ < CR LF.
std::string escape_css(std::string_view text);
void append_css(std::string& out, std::string_view text);

// The ";"-delimited text with the double quote as quote character: a value holding a double
// quote, a ";" or a character from U+0000 to U+0020 is quoted, its double quotes doubled.
std::string join_delimited(std::span<const std::string> values);
void append_delimited(std::string& out, std::initializer_list<std::string_view> values);

// The ";"-delimited text with every double quote dropped, then in markup: what append_delimited,
// the removal of every double quote and append_html give, in one pass. The quoting only adds
// and doubles double quotes, so dropping them leaves the values, each without its own.
void append_html_joined_unquoted(std::string& out, std::span<const std::string_view> values);

// Every character but A-Z a-z 0-9 - _ . ~ as "%" and two capital hex digits per byte of the
// character in the code page.
std::string percent_encode(std::string_view text, const code_page& ansi);
// The same for text already in the code page's bytes.
void append_percent_encoded_bytes(std::string& out, std::string_view bytes);

// A byte as a backslash, "x" and two capital hex digits ("\x0A"): how the logs write a byte
// that could forge a line.
void append_hex_escape(std::string& out, unsigned char byte);

// The script line by which a page hands a value to its control:
// window.document.forma1.PROPERTY = "VALUE";
std::string script_line(std::string_view property, std::string_view value);
void append_script_line(std::string& out, std::string_view property, std::string_view value);

}  // namespace agn
