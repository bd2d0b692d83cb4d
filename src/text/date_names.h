// The English day and month abbreviations that HTTP dates and the access log's times use,
// whatever the host's locale.
#pragma once

namespace agn {

inline constexpr const char* day_abbreviations[7] = {"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
inline constexpr const char* month_abbreviations[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace agn
