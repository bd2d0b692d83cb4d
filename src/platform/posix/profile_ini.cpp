// GetPrivateProfileString on POSIX hosts: the whole file read through the file system, then
// looked up by the Win32 reader's rules.
#include "platform/profile_ini.h"

namespace agn {

std::string get_private_profile_string(const file_system& files, const code_page& ansi,
                                       std::string_view section, std::string_view key,
                                       std::string_view def, std::string_view file_name) {
  const auto bytes = files.read_whole(file_name, max_profile_bytes);
  if (!bytes) return profile_default(def);
  return profile_lookup(*bytes, ansi, section, key, def);
}

}  // namespace agn
