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

  // Opens a code page by name ("windows-1252", "cp1252" or any name glibc iconv knows).
  // Throws std::invalid_argument for a name that no converter knows.
  static std::shared_ptr<const code_page> open(std::string_view name);

  // The name given to open(), as the Content-Type charset names it.
  virtual const std::string& name() const = 0;

  // 8-bit text to UTF-8. Every byte sequence gives valid UTF-8.
  virtual std::string widen(std::string_view bytes) const = 0;

  // UTF-8 to 8-bit text; a character the code page lacks becomes "?".
  virtual std::string narrow(std::string_view text) const = 0;
};

}  // namespace agn
