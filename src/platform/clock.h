// The host's local time and its regional date and time formats, as the date stamp uses them,
// and the calendar times of the Date field and the logs.
// Declared once; platform/posix/ and platform/win32/ implement it.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace agn {

// A file time (seconds since 1970-01-01 UTC) in the host's local time, or nothing when it has
// none. POSIX: localtime_r, the offset of that moment. Windows: FileTimeToLocalFileTime, the
// offset in force now, then FileTimeToDosDateTime (nothing outside the years 1980 to 2107,
// seconds rounded down to even).
std::optional<std::tm> local_time_of(std::time_t when);

// The date and the time of a local time in the host's regional formats. POSIX: the given
// strftime pattern. Windows: the user's short date and long time (GetDateFormatEx and
// GetTimeFormatEx with the user's default locale); the pattern is not used.
std::string short_date_text(const std::tm& local, const std::string& pattern);
std::string long_time_text(const std::tm& local, const std::string& pattern);

// A moment as the calendar reads it in UTC, for the HTTP Date field: POSIX gmtime_r, Windows
// gmtime_s. Nothing for a moment the C library cannot convert.
std::optional<std::tm> utc_calendar_of(std::time_t when);

// A moment as the calendar reads it in the host's local time, with the offset from UTC in
// force then (seconds east of UTC), for the logs' time stamps: POSIX localtime_r and its
// tm_gmtoff, Windows localtime_s and its difference from UTC. Unlike local_time_of, the whole
// second and every year the C library knows.
struct local_calendar {
  std::tm time{};
  long utc_offset_seconds = 0;
};
std::optional<local_calendar> local_calendar_of(std::time_t when);

}  // namespace agn
