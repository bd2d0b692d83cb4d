// Code pages other than windows-1252 on Windows, through MultiByteToWideChar and
// WideCharToMultiByte; the ANSI code page is the one GetACP names.
#include <climits>
#include <stdexcept>

#include "platform/ascii.h"
#include "platform/code_page.h"
#include "platform/unicode_text.h"
#include "platform/win32/windows_api.h"

namespace agn {
namespace {

// The charset names of the system's ANSI code pages, as a Content-Type names them, and the
// other names open() knows besides "windows-NNNN" and "cpNNNN".
struct named_page {
  UINT number;
  std::string_view name;
};
constexpr named_page page_names[] = {
    {932, "Shift_JIS"},     {936, "GBK"},          {949, "EUC-KR"},         {950, "Big5"},
    {65001, "UTF-8"},       {20127, "US-ASCII"},   {20866, "KOI8-R"},       {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"}, {28595, "ISO-8859-5"},   {28597, "ISO-8859-7"},
    {28605, "ISO-8859-15"}, {936, "GB2312"},       {949, "ks_c_5601-1987"}, {850, "IBM850"},
};

std::string charset_name(UINT number) {
  for (const auto& p : page_names) {
    if (p.number == number) return std::string(p.name);
  }
  if (number == 874 || (number >= 1250 && number <= 1258)) {
    return "windows-" + std::to_string(number);
  }
  return "cp" + std::to_string(number);
}

std::optional<UINT> number_of(std::string_view name) {
  for (const auto& p : page_names) {
    if (ascii_iequals(name, p.name)) return p.number;
  }
  for (const std::string_view prefix : {"windows-", "cp", "ibm"}) {
    if (!ascii_istarts_with(name, prefix)) continue;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    UINT n = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<UINT>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// Pages whose conversion takes no flags and no default character (WideCharToMultiByte).
bool takes_no_flags(UINT number) {
  return number == 42 || number == 65000 || number == 65001 || number == 54936 || number == 52936 ||
         (number >= 50220 && number <= 50229) || (number >= 57002 && number <= 57011);
}

int checked_int(std::size_t n) {
  if (n > INT_MAX / 4) throw std::length_error("text too long for the code page");
  return static_cast<int>(n);
}

class windows_page final : public code_page {
 public:
  windows_page(UINT number, std::string name) : number_(number), name_(std::move(name)) {}

  const std::string& name() const override { return name_; }

  // A byte sequence the page does not define reads as the system reads it (U+FFFD, or the
  // page's own stand-in), so the result is always valid UTF-8.
  std::string widen(std::string_view bytes) const override {
    if (bytes.empty()) return {};
    const int n = checked_int(bytes.size());
    const int units = MultiByteToWideChar(number_, 0, bytes.data(), n, nullptr, 0);
    if (units <= 0) throw std::runtime_error("MultiByteToWideChar failed");
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(number_, 0, bytes.data(), n, wide.data(), units);
    return win32::to_utf8(wide);
  }

  // A character the page lacks becomes "?", never a look-alike (no best fit).
  std::string narrow(std::string_view text) const override {
    // Ill-formed UTF-8 is made "?" first, one per byte, as on every host.
    const std::wstring wide = win32::to_wide(with_ill_formed_as_question(text));
    if (wide.empty()) return {};
    const int n = checked_int(wide.size());
    const bool plain = takes_no_flags(number_);
    const DWORD flags = plain ? 0 : WC_NO_BEST_FIT_CHARS;
    const char* stand_in = plain ? nullptr : "?";
    const int bytes =
        WideCharToMultiByte(number_, flags, wide.data(), n, nullptr, 0, stand_in, nullptr);
    if (bytes <= 0) throw std::runtime_error("WideCharToMultiByte failed");
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(number_, flags, wide.data(), n, out.data(), bytes, stand_in, nullptr);
    return out;
  }

 private:
  UINT number_;
  std::string name_;
};

}  // namespace

std::shared_ptr<const code_page> open_system_code_page(std::string_view name) {
  const auto number = number_of(name);
  if (!number || !IsValidCodePage(*number)) return nullptr;
  return std::make_shared<windows_page>(*number, std::string(name));
}

std::shared_ptr<const code_page> code_page::ansi() {
  // The system's ANSI code page is fixed for the life of the process.
  static const std::shared_ptr<const code_page> page = open(charset_name(GetACP()));
  return page;
}

}  // namespace agn
