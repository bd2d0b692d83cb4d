// The English day and month abbreviations that HTTP dates and the access log's times use,
// whatever the host's locale, and the logs' offset from UTC.
#pragma once

#include <string>

namespace agn {

inline constexpr const char* day_abbreviations[7] = {"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
inline constexpr const char* month_abbreviations[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "+HHMM" or "-HHMM" for an offset from UTC in seconds, east positive (whole minutes).
inline std::string utc_offset_text(long seconds) {
  const long minutes = seconds / 60;
  const long magnitude = (minutes < 0 ? -minutes : minutes) % (100 * 60);
  std::string text(1, minutes < 0 ? '-' : '+');
  const long hours = magnitude / 60;
  const long rest = magnitude % 60;
  for (const long part : {hours, rest}) {
    text += static_cast<char>('0' + part / 10);
    text += static_cast<char>('0' + part % 10);
  }
  return text;
}

}  // namespace agn
