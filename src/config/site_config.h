// Site configuration shared by the web module and the admin commands.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "framework/host_environment.h"

namespace agn {

// The INI files as the module opens them, and the HR discovery file below the HR site root.
inline constexpr std::string_view erp_ini_file = "c:\\ardeno.ini";
inline constexpr std::string_view hr_ini_file = "c:\\pelvor.ini";
inline constexpr std::string_view hr_discovery_file =
    "\\Pelvor\\Ggen\\bin1\\PelvorDiscovery.dll.xqpl";

// The three INI operations as GetPathWeb, GetPathWebPelvor and GetVisorWebPelvor run them:
// the file read afresh, an empty value a failure; throw agn::error with their messages.
std::string erp_site_root(const host_environment& env);
std::string hr_site_root(const host_environment& env);
std::string hr_viewer_type(const host_environment& env);

// The date stamp of the file at a path, as GetFileDate gives it; throws agn::error with
// "Invalid argument to date encode" when the file has no last-write time.
std::string file_date(const host_environment& env, const std::string& path);

// The version text of the file at a Windows-form or POSIX path, as GetAppVersion gives it;
// throws agn::error with GetAppVersion's message.
std::string app_version(const host_environment& env, const std::string& path);

// A last-write time as the date stamp shows it: local time, cut to a DOS time (even seconds),
// the short date, then a blank and the long time unless it is midnight, every blank "_".
std::string format_date_stamp(std::time_t when, const std::string& short_date,
                              const std::string& long_time);

}  // namespace agn
