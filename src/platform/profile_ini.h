// INI files of the private-profile kind, read as the Windows private-profile reader does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/code_page.h"
#include "platform/file_system.h"

namespace agn {

// Longest value that arrives, in UTF-16 code units (a 2048-unit buffer, its terminator).
inline constexpr std::size_t profile_value_limit = 2047;

// Files larger than this read as missing where the module reads them itself: no INI file of
// the suites comes near it, and a lookup must not pull an arbitrary file into memory.
inline constexpr std::size_t max_profile_bytes = std::size_t{16} << 20;

// The value of key in section of an INI file's bytes, or def as profile_default gives it.
// Pure: for tests and fuzzing.
std::string profile_lookup(std::string_view file_bytes, const code_page& ansi,
                           std::string_view section, std::string_view key, std::string_view def);

// The default as the reader hands it back: cut at a NUL, trailing blanks stripped, cut to
// the buffer.
std::string profile_default(std::string_view def);

// GetPrivateProfileString: the file at a Windows-form path is opened, read and closed on each
// call; a missing file reads as def. Text without a byte-order mark is read through ansi on
// POSIX hosts, through the system's ANSI code page on Windows.
std::string get_private_profile_string(const file_system& files, const code_page& ansi,
                                       std::string_view section, std::string_view key,
                                       std::string_view def, std::string_view file_name);

}  // namespace agn
