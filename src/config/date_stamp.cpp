// The date stamp of a file: its last-write time in local time, at the resolution of a DOS
// file time, in the host's short-date and long-time patterns, with every blank written "_".
#include <ctime>
#include <string>

#include "config/site_config.h"
#include "platform/errors.h"
#include "platform/win_path.h"
#include "shell/AGnGenerDmwImp.h"

namespace agn {
namespace {

constexpr const char* invalid_date = "Invalid argument to date encode";

// A DOS date holds the years 1980 to 2107; outside them the conversion fails and the date
// encode that follows it sees an invalid date.
constexpr int first_dos_year = 1980;
constexpr int last_dos_year = 2107;

std::string format_tm(const std::string& pattern, const std::tm& tm) {
  // strftime returns 0 both for "too small" and for an empty result; a trailing blank keeps
  // every successful result non-empty, and is taken off again.
  const std::string padded = pattern + ' ';
  std::string out(64, '\0');
  for (;;) {
    const std::size_t n = std::strftime(out.data(), out.size(), padded.c_str(), &tm);
    if (n > 0) {
      out.resize(n - 1);
      return out;
    }
    if (out.size() >= 65536) return std::string();
    out.resize(out.size() * 2);
  }
}

}  // namespace

std::string format_date_stamp(std::time_t when, const std::string& short_date,
                              const std::string& long_time) {
  std::tm tm{};
  if (localtime_r(&when, &tm) == nullptr) throw error(invalid_date);
  const int year = tm.tm_year + 1900;
  if (year < first_dos_year || year > last_dos_year) throw error(invalid_date);
  tm.tm_sec -= tm.tm_sec % 2;  // DOS seconds count in twos, rounded down

  std::string text = format_tm(short_date, tm);
  if (tm.tm_hour != 0 || tm.tm_min != 0 || tm.tm_sec != 0) {
    text += ' ';
    text += format_tm(long_time, tm);
  }
  for (char& c : text)
    if (c == ' ') c = '_';
  return text;
}

std::string TAGnGenerDmw::GetFileDate(const std::string& path) {
  const auto when = file_last_write_time(env_.drives, path);
  if (!when) throw error(invalid_date);
  return format_date_stamp(*when, env_.short_date, env_.long_time);
}

}  // namespace agn
