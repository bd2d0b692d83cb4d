// `agngener check`: what an administrator needs to know of a site before a user phones. It
// reads the INI files through the module's own operations, walks both site roots and tells,
// for every component, its versions and the page a launch of it gets, with the problems that
// would end a launch on the error page (or make it take another file than meant).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/host_environment.h"

namespace agn {

struct check_problem {
  std::string kind;  // ini_missing, ini_unreadable, setting_missing, site_root_missing,
                     // site_root_not_folder, site_root_unreadable, unreadable, no_version,
                     // companion_without_component, case_conflict, symlink_outside_root,
                     // discovery_missing
  std::string path;  // the file's name as found on disk (POSIX path), or as configured
  std::string message;
};

struct ini_check {
  std::string file;       // as the module opens it: "c:\ardeno.ini"
  std::string matched;    // the file found for it, empty when none
  bool readable = false;  // found and read as a file
  std::vector<std::pair<std::string, std::string>> values;  // "WebSite/Path" -> value ("" none)
};

struct root_check {
  std::string configured;  // the INI file's value
  std::string folder;      // the folder found for it, empty when none
  bool is_folder = false;
  bool readable = false;
};

// One launch route's answer for a component.
struct route_page {
  std::string route;  // "/Opcion1", "/Opcion1 (name ending in \".\")", ...
  std::string page;   // "XBAP, title bar", "ActiveX, own control", ...
};

struct component_check {
  std::string suite;              // "ERP" or "HR"
  std::string url;                // the component URL a menu sends ("/ardeno/bin/Prog.ocx")
  std::string path;               // the file as found on disk
  std::string version;            // empty when none
  std::string companion;          // the companion as found on disk, empty when none
  std::string companion_version;  // empty when none
  std::string date_stamp;         // of an HR .xqpl companion
  std::vector<route_page> pages;
};

struct site_check_report {
  ini_check erp_ini;
  ini_check hr_ini;
  root_check erp_root;
  root_check hr_root;
  std::string viewer_type;
  std::string discovery;          // the discovery file as found on disk, empty when none
  std::string discovery_version;  // empty when none
  std::vector<component_check> components;
  std::vector<check_problem> problems;
  std::size_t files_walked = 0;
};

// Where a configured site root is on this host (nothing when it is not there) and whether it
// is a folder: the one rule that the check and the status server's health judge a root by.
struct site_root_place {
  std::optional<std::string> path;
  bool is_folder = false;
};
site_root_place place_of_site_root(const host_environment& env, std::string_view configured);

// Called now and then while the roots are walked, with the number of files seen so far.
using check_progress = std::function<void(std::size_t files)>;

site_check_report check_site(const host_environment& env, const check_progress& progress = {});

// Told, before each file or folder is touched, what is looked at: "the INI file c:\ardeno.ini",
// "the HR site root D:\Sitios\Rh".
using settings_step = std::function<void(std::string_view what)>;

// The problems of the INI files, their values and the site roots alone, without walking the
// roots: what serve and fcgi tell at start-up.
std::vector<check_problem> check_site_settings(const host_environment& env,
                                               const settings_step& step = {});

// exit_done without problems, exit_failed with problems (an INI file that cannot be read at
// all among them: a failure found, not a mistake on the command line).
int check_exit_status(const site_check_report& report);

// The report as a table for people, and as one JSON object for scripts.
void write_check_table(std::ostream& out, const site_check_report& report);
void write_check_json(std::ostream& out, const site_check_report& report);

}  // namespace agn
