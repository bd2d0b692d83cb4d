// The date stamp of a file: its last-write time in local time, at the resolution of a DOS
// file time, in the host's short-date and long-time formats, with every blank written "_".
#include <ctime>
#include <string>

#include "cache/file_looks.h"
#include "config/site_config.h"
#include "framework/errors.h"
#include "platform/clock.h"
#include "shell/AGnGenerDmwImp.h"

namespace agn {
namespace {

constexpr const char* invalid_date = "Invalid argument to date encode";

// A DOS date holds the years 1980 to 2107; outside them the conversion fails and the date
// encode that follows it sees an invalid date.
constexpr int first_dos_year = 1980;
constexpr int last_dos_year = 2107;

}  // namespace

std::string format_date_stamp(std::time_t when, const std::string& short_date,
                              const std::string& long_time) {
  auto local = local_time_of(when);
  if (!local) throw error(invalid_date);
  std::tm& tm = *local;
  const int year = tm.tm_year + 1900;
  if (year < first_dos_year || year > last_dos_year) throw error(invalid_date);
  tm.tm_sec -= tm.tm_sec % 2;  // DOS seconds count in twos, rounded down

  std::string text = short_date_text(tm, short_date);
  if (tm.tm_hour != 0 || tm.tm_min != 0 || tm.tm_sec != 0) {
    text += ' ';
    text += long_time_text(tm, long_time);
  }
  for (char& c : text)
    if (c == ' ') c = '_';
  return text;
}

std::string file_date(const host_environment& env, const std::string& path) {
  const auto when = last_write_time(env, path);
  if (!when) throw error(invalid_date);
  return format_date_stamp(*when, env.short_date, env.long_time);
}

std::string TAGnGenerDmw::GetFileDate(const std::string& path) {
  return file_date(env_, path);
}

}  // namespace agn
