// UTF-8 and UTF-16 conversions and the path form of the Win32 platform files.
#include "platform/win32/windows_api.h"

#include <climits>
#include <stdexcept>

namespace agn::win32 {

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  if (utf8.size() > INT_MAX) throw std::length_error("text too long for the system");
  const int n = static_cast<int>(utf8.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, nullptr, 0);
  if (units <= 0) return {};
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), n, out.data(), units);
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  if (wide.size() > INT_MAX / 3) throw std::length_error("text too long for the system");
  const int n = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::string_view before_nul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

std::optional<std::wstring> file_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::wstring given = to_wide(path);
  if (given.starts_with(L"\\\\?\\")) return given;  // already in the form the system takes
  if (given.starts_with(L"\\\\.\\") || given.starts_with(L"//./")) return std::nullopt;

  const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);  // with its NUL
  if (needed == 0) return std::nullopt;
  std::wstring full(needed, L'\0');
  const DWORD n = GetFullPathNameW(given.c_str(), needed, full.data(), nullptr);
  if (n == 0 || n >= needed) return std::nullopt;
  full.resize(n);
  // A reserved device name ("CON", "NUL", "COM1") comes back in the device namespace.
  if (full.starts_with(L"\\\\.\\")) return std::nullopt;

  // The file functions take MAX_PATH units less a file name of 8.3 for a folder; beyond
  // that only the "\\?\" form reaches the file. The full path is already normalised, as that
  // form requires.
  constexpr std::size_t longest_plain = MAX_PATH - 12;
  if (full.size() < longest_plain) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace agn::win32
