// INI files of the private-profile kind, read as the Windows private-profile reader does.
#pragma once

#include <string>
#include <string_view>

#include "platform/code_page.h"
#include "platform/win_path.h"

namespace agn {

// Longest value that arrives, in UTF-16 code units (a 2048-unit buffer, its terminator).
inline constexpr std::size_t profile_value_limit = 2047;

// The value of key in section of an INI file's bytes, or def. Pure: for tests and fuzzing.
std::string profile_lookup(std::string_view file_bytes, const code_page& ansi,
                           std::string_view section, std::string_view key, std::string_view def);

// GetPrivateProfileString: the file at a Windows-form path is opened, read and closed on each
// call; a missing file reads as def.
std::string get_private_profile_string(const drive_map& drives, const code_page& ansi,
                                       std::string_view section, std::string_view key,
                                       std::string_view def, std::string_view file_name);

}  // namespace agn
