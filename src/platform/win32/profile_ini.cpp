// GetPrivateProfileString on Windows: the system's own reader, with a buffer of 2048 units.
#include "platform/profile_ini.h"

#include "platform/win32/windows_api.h"

namespace agn {

std::string get_private_profile_string(const file_system&, const code_page&,
                                       std::string_view section, std::string_view key,
                                       std::string_view def, std::string_view file_name) {
  // A file name with a NUL in it names nothing; the other texts end at theirs, as the
  // system's reader sees them.
  if (file_name.find('\0') != std::string_view::npos) return profile_default(def);
  const std::wstring section_w = win32::to_wide(win32::before_nul(section));
  const std::wstring key_w = win32::to_wide(win32::before_nul(key));
  const std::wstring def_w = win32::to_wide(win32::before_nul(def));
  const std::wstring file_w = win32::to_wide(file_name);
  wchar_t buffer[profile_value_limit + 1];
  const DWORD n = GetPrivateProfileStringW(section_w.c_str(), key_w.c_str(), def_w.c_str(), buffer,
                                           static_cast<DWORD>(std::size(buffer)), file_w.c_str());
  return win32::to_utf8(std::wstring_view(buffer, n));
}

}  // namespace agn
