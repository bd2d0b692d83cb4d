// Local time and date formats on Windows, the date stamp made by the system's own calls:
// FileTimeToLocalFileTime (the offset in force now, not the file's), FileTimeToDosDateTime,
// and the user's short date and long time.
#include "platform/clock.h"

#include "platform/win32/windows_api.h"

namespace agn {
namespace {

SYSTEMTIME system_time_of(const std::tm& tm) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(tm.tm_year + 1900);
  st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  st.wDay = static_cast<WORD>(tm.tm_mday);
  st.wHour = static_cast<WORD>(tm.tm_hour);
  st.wMinute = static_cast<WORD>(tm.tm_min);
  st.wSecond = static_cast<WORD>(tm.tm_sec);
  return st;
}

// Calls one of the locale's formatting functions twice: for the size, then for the text.
template <class Format>
std::string formatted(Format format) {
  const int units = format(nullptr, 0);
  if (units <= 0) return {};
  std::wstring text(static_cast<std::size_t>(units), L'\0');
  const int written = format(text.data(), units);
  if (written <= 0) return {};
  text.resize(static_cast<std::size_t>(written - 1));  // without its NUL
  return win32::to_utf8(text);
}

}  // namespace

std::optional<std::tm> local_time_of(std::time_t when) {
  // FILETIME holds the ticks from 1601 on; earlier or overflowing times have none.
  constexpr std::int64_t seconds_1601_to_1970 = 11644473600;
  constexpr std::int64_t last_second = (INT64_MAX / 10'000'000) - seconds_1601_to_1970;
  const auto seconds = static_cast<std::int64_t>(when);
  if (seconds < -seconds_1601_to_1970 || seconds > last_second) return std::nullopt;
  const auto ticks = static_cast<std::uint64_t>((seconds + seconds_1601_to_1970) * 10'000'000);
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  FILETIME local{};
  WORD dos_date = 0, dos_time = 0;
  FILETIME dos{};
  SYSTEMTIME st{};
  if (!FileTimeToLocalFileTime(&utc, &local) ||
      !FileTimeToDosDateTime(&local, &dos_date, &dos_time) ||
      !DosDateTimeToFileTime(dos_date, dos_time, &dos) || !FileTimeToSystemTime(&dos, &st)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_wday = st.wDayOfWeek;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  tm.tm_isdst = -1;
  return tm;
}

std::optional<std::tm> utc_calendar_of(std::time_t when) {
  std::tm tm{};
  if (gmtime_s(&tm, &when) != 0) return std::nullopt;
  return tm;
}

std::optional<local_calendar> local_calendar_of(std::time_t when) {
  local_calendar local;
  if (localtime_s(&local.time, &when) != 0) return std::nullopt;
  // The local calendar read as if it were UTC, less the moment: the offset in force then.
  std::tm as_utc = local.time;
  const std::time_t shifted = _mkgmtime(&as_utc);
  if (shifted == static_cast<std::time_t>(-1)) return std::nullopt;
  local.utc_offset_seconds = static_cast<long>(shifted - when);
  return local;
}

std::string short_date_text(const std::tm& local, const std::string&) {
  const SYSTEMTIME st = system_time_of(local);
  return formatted([&](wchar_t* out, int size) {
    return GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, out, size,
                           nullptr);
  });
}

std::string long_time_text(const std::tm& local, const std::string&) {
  const SYSTEMTIME st = system_time_of(local);
  return formatted([&](wchar_t* out, int size) {
    return GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, nullptr, out, size);
  });
}

}  // namespace agn
