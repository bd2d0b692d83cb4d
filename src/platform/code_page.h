// The host's 8-bit (ANSI) code page. Internal text is UTF-8; 8-bit text crosses this
// boundary only where a request arrives and an answer leaves.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace agn {

class code_page {
 public:
  virtual ~code_page() = default;

  // Opens a code page by name: "windows-1252" and "cp1252" from a built-in table, any other
  // name glibc iconv knows on POSIX hosts, "windows-NNNN", "cpNNNN" and the usual charset
  // names of the system's code pages on Windows.
  // Throws std::invalid_argument for a name that no converter knows.
  static std::shared_ptr<const code_page> open(std::string_view name);

  // The host's ANSI code page: the one GetACP names on Windows; windows-1252 on POSIX hosts,
  // which have none.
  static std::shared_ptr<const code_page> ansi();

  // The name given to open(), as the Content-Type charset names it.
  virtual const std::string& name() const = 0;

  // 8-bit text to UTF-8. Every byte sequence gives valid UTF-8.
  virtual std::string widen(std::string_view bytes) const = 0;

  // UTF-8 to 8-bit text; a character the code page lacks becomes "?".
  virtual std::string narrow(std::string_view text) const = 0;

  // True when every ASCII text is its own UTF-8 and its own 8-bit text, so that a converter can
  // be skipped for it; false when unknown.
  virtual bool keeps_ascii() const { return false; }

  // The same conversions appended to out, so that a caller can write into memory it keeps
  // from one request to the next. Converters without a way of their own append the result of
  // widen or narrow.
  virtual void widen_append(std::string& out, std::string_view bytes) const { out += widen(bytes); }
  virtual void narrow_append(std::string& out, std::string_view text) const { out += narrow(text); }

  // The UTF-8 text converted to 8-bit text where it stands, for a code page whose every
  // character takes no more bytes than its UTF-8 does; false, with the text as it was, for a
  // converter that cannot, which then needs narrow or narrow_append.
  virtual bool narrow_in_place(std::string& /*text*/) const { return false; }
};

// The platform's converter of a code page other than windows-1252, or null when it knows
// no such page; code_page::open asks it.
std::shared_ptr<const code_page> open_system_code_page(std::string_view name);

}  // namespace agn
