// The Windows headers as the Win32 platform files use them, and the conversions every one of
// them needs: UTF-8 (the module's text) to and from UTF-16 (the system's), and a module path
// to the form the file functions take.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0601
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // Windows 7 / Server 2008 R2: the oldest IIS 7.5 host
#endif
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agn::win32 {

// UTF-8 to UTF-16 and back; an ill-formed sequence becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// The text up to its first NUL: the system's string arguments end there.
std::string_view before_nul(std::string_view text);

// The full Windows path of a module path ("\" and "/" both separating, "." and ".." applied,
// as the system applies them), in the "\\?\" form when it is longer than the file functions
// take otherwise. Nothing for a path with a NUL in it or one in the device namespace
// ("\\.\", which names pipes and devices, never a site's file).
std::optional<std::wstring> file_path(std::string_view path);

// A FILETIME's 100-nanosecond ticks since 1601-01-01 UTC as nanoseconds since 1970-01-01 UTC.
constexpr std::int64_t ticks_between_1601_and_1970 = 116444736000000000;
inline std::int64_t unix_nanoseconds(std::int64_t ticks_since_1601) {
  return (ticks_since_1601 - ticks_between_1601_and_1970) * 100;
}
inline std::int64_t ticks_of(const FILETIME& t) {
  return static_cast<std::int64_t>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
}

// Closes a handle when it goes out of scope.
class handle_guard {
 public:
  explicit handle_guard(HANDLE h) : h_(h) {}
  ~handle_guard() {
    if (valid()) CloseHandle(h_);
  }
  handle_guard(const handle_guard&) = delete;
  handle_guard& operator=(const handle_guard&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

}  // namespace agn::win32
