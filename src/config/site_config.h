// Site configuration shared by the web module and the admin commands.
#pragma once

#include <ctime>
#include <string>

#include "platform/host_environment.h"

namespace agn {

// The version text of the file at a Windows-form or POSIX path, as GetAppVersion gives it;
// throws agn::error with GetAppVersion's message.
std::string app_version(const host_environment& env, const std::string& path);

// A last-write time as the date stamp shows it: local time, cut to a DOS time (even seconds),
// the short date, then a blank and the long time unless it is midnight, every blank "_".
std::string format_date_stamp(std::time_t when, const std::string& short_date,
                              const std::string& long_time);

}  // namespace agn
