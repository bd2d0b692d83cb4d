// The site check: the INI files and site roots through the module's own operations, then one
// walk of each root. Versions, companions and date stamps are read with the module's
// GetAppVersion and GetFileDate rules, companions found as the launchers find them, and the
// page of each route decided by the launchers' own page choice.
#include "check/site_check.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <tuple>

#include "config/site_config.h"
#include "framework/errors.h"
#include "launch/launch_route.h"
#include "launch/page_choice.h"
#include "platform/ascii.h"
#include "platform/exit_status.h"
#include "platform/profile_ini.h"
#include "platform/unicode_text.h"

namespace agn {

namespace {

namespace fs = std::filesystem;

// Files between two progress calls. The count runs on over both roots: 3000 ERP files and then
// 1096 HR files make the first call.
constexpr std::size_t progress_every = 4096;

// The size test comes first because the subtraction would wrap for a text shorter than the suffix.
// A name that is nothing but the suffix matches too.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

// The separator after the root is what keeps "/srv/erp2" out of "/srv/erp". The root "/" is
// answered apart, since there the character after it is already the start of a name. Both paths
// must be in canonical form, and root without a trailing separator.
bool is_within(const std::string& root, const std::string& path) {
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// The launch routes of a suite grouped by what decides their page beyond the site's files
// (for ERP whether the route takes the program-name mark, for HR whether it fixes the viewer),
// in the table's order: each group's paths joined with ", ", and its first route.
std::vector<std::pair<std::string, const launch_route*>> launch_route_groups(suite family) {
  std::vector<std::pair<std::string, const launch_route*>> groups;
  const auto key = [family](const launch_route& route) {
    return family == suite::erp ? route.takes_program_mark : route.fixed_wpf_viewer;
  };
  for (const launch_route* route : launch_routes) {
    if (route->family != family) continue;
    const auto same = std::find_if(groups.begin(), groups.end(), [&](const auto& group) {
      return key(*group.second) == key(*route);
    });
    if (same == groups.end()) {
      groups.push_back({std::string(route->path), route});
    } else {
      same->first += ", " + std::string(route->path);
    }
  }
  return groups;
}

// The version text by GetAppVersion, or its failure message.
struct version_result {
  // Empty is what the callers take for no version.
  std::string text;
  // Filled only when app_version threw.
  std::string failure;
};

// Turns the exception into a value, so that one file without a version becomes an entry in the
// report and the walk goes on.
version_result read_version(const host_environment& env, const std::string& path) {
  try {
    return {app_version(env, path), {}};
  } catch (const std::exception& e) {
    return {{}, message_of(e)};
  }
}

ini_check check_ini(const host_environment& env, std::string_view file, site_check_report& report) {
  ini_check ini;
  ini.file = std::string(file);
  const auto found = env.files.resolve(file);
  if (!found) {
    const auto drive = env.files.drives().find('C');
    const std::string expected = (drive != env.files.drives().end() ? drive->second : "C:") + "/" +
                                 std::string(file.substr(3));
    report.problems.push_back({"ini_missing", expected,
                               "the INI file " + ini.file + " is not there (looked for " +
                                   expected +
                                   " in any letter case): create it there, or map drive C: "
                                   "to its folder with --drive C=DIR"});
    return ini;
  }
  ini.matched = *found;
  std::error_code ec;
  const bool regular = fs::is_regular_file(*found, ec);
  const bool opens = regular && std::ifstream(*found, std::ios::binary).is_open();
  if (!opens) {
    report.problems.push_back(
        {"ini_unreadable", *found,
         "the INI file " + ini.file + " cannot be read" + (regular ? "" : ": it is not a file")});
    return ini;
  }
  ini.readable = true;
  return ini;
}

// A key of an INI file that the module reads, and what its value is to the module.
struct ini_key {
  // These are views, so the text must outlive the struct; check_settings fills them from literals.
  std::string_view section;
  std::string_view key;
  std::string_view meaning;  // "the ERP site root"
  std::string_view example;  // a value to write
};

// One INI value through the module's operation. A failure of a file that is there is a
// problem saying which key of which section is missing or empty; the module's own message
// is for other failures.
void read_ini_value(const host_environment& env, ini_check& ini, const ini_key& wanted,
                    std::string (*operation)(const host_environment&), std::string& value,
                    site_check_report& report) {
  try {
    value = operation(env);
  } catch (const std::exception& e) {
    // Callers take an empty value as the sign of failure: check_root then returns at once, and the
    // page choice reports that there is no viewer type.
    value.clear();
    // For an INI file that is missing or does not open, check_ini has already reported the cause,
    // and a second problem per key would only repeat it.
    if (ini.readable) {
      // A default no value can take tells a missing key from an empty one.
      constexpr std::string_view none = "\x7F";
      std::string message = message_of(e);
      try {
        // Reads the key again to learn why the operation failed. With no Path key, or no such
        // section, the default comes back and the text is "has no key Path"; with "Path=" the
        // result is empty and the text is "has an empty Path". Any other value leaves the module's
        // own message in place.
        const std::string seen = get_private_profile_string(env.files, *env.ansi, wanted.section,
                                                            wanted.key, none, ini.file);
        const std::string key(wanted.key);
        const std::string section(wanted.section);
        const std::string what = seen == none   ? "has no key " + key
                                 : seen.empty() ? "has an empty " + key
                                                : std::string();
        if (!what.empty()) {
          message = ini.file + " (found as " + ini.matched + ") " + what + " in section [" +
                    section + "], which names " + std::string(wanted.meaning) + ": write " + key +
                    "=" + std::string(wanted.example) + " under [" + section + "]";
        }
      } catch (const std::exception&) {
        // The file went away or cannot be opened now: the module's message says so.
      }
      report.problems.push_back({"setting_missing", ini.matched, std::move(message)});
    }
  }
  // Added after a failure as well, so that the report lists each key that was asked for.
  ini.values.emplace_back(std::string(wanted.section) + "/" + std::string(wanted.key), value);
}

}  // namespace

// Defined between two unnamed namespaces because it needs external linkage. A root that is a
// symbolic link to a folder counts as a folder, since the test follows links; when nothing is
// found, is_folder stays false.
site_root_place place_of_site_root(const host_environment& env, std::string_view configured) {
  site_root_place place;
  place.path = env.files.resolve(configured);
  std::error_code ec;
  place.is_folder = place.path && fs::is_directory(*place.path, ec);
  return place;
}

namespace {

// Stops at the first step that fails and leaves the later fields at their defaults. So readable is
// true only for a path that was found, is a folder and could be opened, and check_site relies on
// that one flag to decide whether to walk.
root_check check_root(const host_environment& env, const std::string& configured,
                      std::string_view suite_name, site_check_report& report) {
  root_check root;
  root.configured = configured;
  if (configured.empty()) return root;  // the INI problem already says why
  const site_root_place place = place_of_site_root(env, configured);
  const std::optional<std::string>& found = place.path;
  if (!found) {
    std::string looked_for;
    // Only the text of the message depends on this. With D mapped to /mnt/d, "D:\Sitios\Erp" gives
    // "looked for /mnt/d/Sitios/Erp"; an unmapped drive gives the option that would map it. The
    // letter is raised to upper case because it is the key looked up in the drive map.
    if (configured.size() >= 2 && configured[1] == ':') {
      const auto drive = env.files.drives().find(ascii_upper(configured[0]));
      if (drive == env.files.drives().end()) {
        looked_for = "drive " + std::string(1, ascii_upper(configured[0])) +
                     ": is not mapped: map it with --drive " +
                     std::string(1, ascii_upper(configured[0])) + "=DIR";
      } else {
        std::string rest = configured.substr(2);
        std::replace(rest.begin(), rest.end(), '\\', '/');
        looked_for = "looked for " + drive->second + (rest.starts_with('/') ? "" : "/") + rest +
                     " in any letter case";
      }
    } else {
      looked_for = "looked for " + configured + " in any letter case";
    }
    report.problems.push_back({"site_root_missing", configured,
                               std::string(suite_name) + " site root " + configured +
                                   " is not there (" + looked_for + ")"});
    return root;
  }
  root.folder = *found;
  root.is_folder = place.is_folder;
  if (!root.is_folder) {
    report.problems.push_back(
        {"site_root_not_folder", *found,
         std::string(suite_name) + " site root " + configured + " is not a folder"});
    return root;
  }
  std::error_code ec;
  // Opening the folder is the test itself. A failure while reading its entries shows up later, in
  // walk_folder.
  fs::directory_iterator probe(*found, ec);
  root.readable = !ec;
  if (!root.readable) {
    report.problems.push_back({"site_root_unreadable", *found,
                               std::string(suite_name) + " site root " + configured +
                                   " cannot be read: " + ec.message()});
  }
  return root;
}

// One site root's walk: every folder once, symbolic links looked at but never followed into
// folders, each file classified by its extension.
class root_walk {
 public:
  // The environment, report and progress are held by reference and must outlive the walk. For the
  // HR suite check_discovery must have run before this point, because the path to skip is copied
  // here.
  root_walk(const host_environment& env, site_check_report& report, const check_progress& progress,
            suite family, std::string site_root, const std::string& folder)
      : env_(env),
        report_(report),
        progress_(progress),
        family_(family),
        site_root_(std::move(site_root)) {
    std::error_code ec;
    // Link targets are compared in canonical form, so the root must be too. If the root were
    // itself reached through a link, its plain path would make links that stay inside seem to
    // leave it.
    root_real_ = fs::canonical(folder, ec).string();
    if (ec) root_real_ = folder;
    if (family_ == suite::hr && !report_.discovery.empty()) skip_ = report_.discovery;
  }

  // Uses a list of pending folders instead of recursion, so deep trees don't use up the call
  // stack. The last folder found is walked first; the order of the findings doesn't matter, as
  // check_site sorts them.
  void run(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> pending{{folder, ""}};
    while (!pending.empty()) {
      // The pair is moved out before the pop because walk_folder appends to the same vector, which
      // could leave a reference into it dangling.
      auto [dir, relative] = std::move(pending.back());
      pending.pop_back();
      walk_folder(dir, relative, pending);
    }
  }

 private:
  void walk_folder(const std::string& dir, const std::string& relative,
                   std::vector<std::pair<std::string, std::string>>& pending) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      problem("unreadable", dir, "the folder cannot be read: " + ec.message());
      return;
    }
    // Gathers the entries by folded name, folders and links included, since two folders differing
    // only in case conflict just as files do. Conflicts are reported after the loop, when each
    // group is complete.
    std::map<std::string, std::vector<std::string>> by_folded_name;
    // A failed increment turns the iterator into the end iterator, so the loop simply stops; the
    // check of ec after it tells a broken read from a finished one.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      const std::string name = entry.path().filename().string();
      const std::string posix = dir + "/" + name;
      // The path below the root, with forward slashes and none in front: "x.ocx" in the folder
      // "App" gives "App/x.ocx".
      const std::string rel = relative.empty() ? name : relative + "/" + name;
      by_folded_name[fold_name(name)].push_back(name);

      // Errors of a single entry go to a variable of their own, so that ec speaks only for the
      // reading of the folder.
      std::error_code sec;
      // This looks at the link itself; a plain status would follow it and hide that it is one.
      const fs::file_status own = entry.symlink_status(sec);
      if (fs::is_symlink(own)) {
        if (!check_link(posix)) continue;
        // Now the link is followed: a linked file is counted and checked like any other, even when
        // its target lies outside the root.
        const fs::file_status target = fs::status(posix, sec);
        if (fs::is_regular_file(target)) file(posix, rel);
        continue;  // a linked folder is not walked: no loops, nothing counted twice
      }
      // Entries that are neither folders nor regular files, such as sockets and devices, are
      // passed over.
      if (fs::is_directory(own)) {
        pending.emplace_back(posix, rel);
      } else if (fs::is_regular_file(own)) {
        file(posix, rel);
      }
    }
    if (ec) problem("unreadable", dir, "the folder cannot be read to its end: " + ec.message());
    for (auto& [folded, names] : by_folded_name) {
      if (names.size() > 1) case_conflict(dir, relative, names);
    }
  }

  // False for a link to nothing; a link that leaves the site root is a problem either way.
  bool check_link(const std::string& posix) {
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(posix, ec);
    // The existence test follows the link, so it fails when the target is gone.
    if (!fs::exists(posix, ec)) {
      problem("unreadable", posix,
              "a symbolic link to nothing (" + fs::read_symlink(posix, ec).string() + ")");
      return false;
    }
    // Reported but not refused: the caller still goes on to check the target.
    if (!is_within(root_real_, target.string())) {
      problem("symlink_outside_root", posix,
              "a symbolic link that leaves the site root, to " + target.string());
    }
    return true;
  }

  // Reports one problem for each name, so that every file involved appears under its own path.
  // Sorting first keeps the list in the message the same whatever order the folder was read in.
  void case_conflict(const std::string& dir, const std::string& relative,
                     std::vector<std::string>& names) {
    std::sort(names.begin(), names.end());
    // The lookup of a spelling that is none of them takes what the module's lookup takes.
    std::string other = ascii_upper(std::string_view(names.front()));
    // A spelling that matches no file exactly is needed here. For "A.ocx" and "a.ocx" the
    // upper-case "A.OCX" will do; if that name exists, the lower-case form is tried.
    if (std::find(names.begin(), names.end(), other) != names.end()) {
      for (char& c : other) c = ascii_lower(c);
    }
    std::string taken = names.front();
    // When both the upper-case and the lower-case spelling exist, as with "A.OCX" and "a.ocx",
    // there is no probe left and the first name in sort order stands.
    if (std::find(names.begin(), names.end(), other) == names.end()) {
      const std::string prefix = relative.empty() ? std::string() : relative + "/";
      if (const auto found = env_.files.resolve(module_path(prefix + other))) {
        taken = fs::path(*found).filename().string();
      }
    }
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "\"" : ", \"") + name + "\"";
    for (const auto& name : names) {
      problem("case_conflict", dir + "/" + name,
              "names that differ only in letter case: " + list +
                  "; a lookup by its exact name takes it, any other spelling takes \"" + taken +
                  "\"");
    }
  }

  // Starts from the root as configured, not from the folder it resolved to, so that lookups go
  // through the drive mapping and letter-case rules. "D:\Sitios\Erp" and "App/x.ocx" give
  // "D:\Sitios\Erp\App/x.ocx".
  std::string module_path(const std::string& relative) const {
    return site_root_ + "\\" + relative;  // as a launcher joins the root and a component URL
  }

  void file(const std::string& posix, const std::string& rel) {
    if (++report_.files_walked % progress_every == 0 && progress_) progress_(report_.files_walked);
    if (posix == skip_) return;
    const std::string path = module_path(rel);
    if (family_ == suite::erp) {
      if (ends_with_ignoring_case(rel, erp_component_suffix) ||
          ends_with_ignoring_case(rel, ".cab")) {
        erp_component(posix, rel, path);
      } else if (ends_with_ignoring_case(rel, erp_companion_suffix)) {
        readable_version(posix, path);
        const std::string component = erp_component_of_companion(path);
        if (!env_.files.file_exists(component)) {
          problem("companion_without_component", posix,
                  "a companion without its component: no " + component);
        }
      }
    } else if (ends_with_ignoring_case(rel, hr_companion_first) ||
               ends_with_ignoring_case(rel, hr_companion_else)) {
      hr_program(posix, rel, path);
    }
  }

  // The file's version, with the problem when it cannot be opened or has none.
  std::string readable_version(const std::string& posix, const std::string& path) {
    // Opening is tried first so that a file that cannot be read and a file without a version get
    // different problems, and never both. The result is empty either way.
    if (!env_.files.open(path)) {
      problem("unreadable", posix, "the file cannot be read");
      return {};
    }
    version_result v = read_version(env_, path);
    if (v.text.empty()) problem("no_version", posix, v.failure);
    return v.text;
  }

  void erp_component(const std::string& posix, const std::string& rel, const std::string& path) {
    component_check c;
    c.suite = "ERP";
    c.url = "/" + rel;
    c.path = posix;
    c.version = readable_version(posix, path);
    const std::string companion = erp_companion_path(path);
    const bool companion_found = env_.files.file_exists(companion);
    if (companion_found) {
      c.companion = env_.files.resolve(companion).value_or(companion);
      c.companion_version = companion == path ? c.version : read_version(env_, companion).text;
    }
    const auto page = [&](const launch_route& route, bool program_mark) -> std::string {
      if (companion_found) {
        if (c.companion_version.empty()) return "error page: companion without version";
        const std::string bar =
            erp_shows_title_bar(c.companion_version) ? ", title bar" : ", no title bar";
        return erp_answers_xbap(route, true, program_mark) ? "XBAP" + bar
                                                           : "ActiveX, viewer control" + bar;
      }
      return c.version.empty() ? "error page: no version" : "ActiveX, own control";
    };
    for (const auto& [label, route] : launch_route_groups(suite::erp)) {
      c.pages.push_back({label, page(*route, false)});
      if (route->takes_program_mark) {
        c.pages.push_back({label + " (name ending in \".\")", page(*route, true)});
      }
    }
    report_.components.push_back(std::move(c));
  }

  void hr_program(const std::string& posix, const std::string& rel, const std::string& path) {
    const bool xqpl = ends_with_ignoring_case(rel, hr_companion_first);
    const std::size_t suffix = (xqpl ? hr_companion_first : hr_companion_else).size();
    const std::string component = path.substr(0, path.size() - suffix);
    // A launch looks for the .xqpl file first: an .xqpe file beside one is never read.
    if (!xqpl && hr_companion_suffix(env_.files.file_exists(
                     component + std::string(hr_companion_first))) != hr_companion_else) {
      return;
    }
    component_check c;
    c.suite = "HR";
    c.url = "/" + rel.substr(0, rel.size() - suffix);
    c.path = component;
    c.companion = posix;
    c.companion_version = readable_version(posix, path);
    if (xqpl) {
      try {
        c.date_stamp = file_date(env_, path);
      } catch (const std::exception& e) {
        problem("unreadable", posix, message_of(e));
      }
    }
    const auto page = [&](std::string_view viewer) -> std::string {
      if (c.companion_version.empty()) return "error page: companion without version";
      if (xqpl && report_.discovery_version.empty()) return "error page: discovery file";
      if (viewer.empty()) return "error page: no viewer type";
      return hr_answers_xbap(viewer) ? "XBAP, title bar" : "ActiveX";
    };
    for (const auto& [label, route] : launch_route_groups(suite::hr)) {
      c.pages.push_back(
          {label, page(route->fixed_wpf_viewer ? hr_xbap_viewer : report_.viewer_type)});
    }
    report_.components.push_back(std::move(c));
  }

  void problem(std::string kind, std::string path, std::string message) {
    report_.problems.push_back({std::move(kind), std::move(path), std::move(message)});
  }

  const host_environment& env_;
  site_check_report& report_;
  const check_progress& progress_;
  suite family_;
  // As written in the INI file, so possibly a drive path; module_path builds on it.
  std::string site_root_;
  // Canonical, for comparing link targets; the folder as given when it could not be resolved.
  std::string root_real_;
  // Empty when there is nothing to skip, which matches no file, as a path here is never empty.
  std::string skip_;
};

void check_discovery(const host_environment& env, site_check_report& report) {
  const std::string path = report.hr_root.configured + std::string(hr_discovery_file);
  if (!env.files.file_exists(path)) {
    std::string expected = report.hr_root.folder + std::string(hr_discovery_file);
    std::replace(expected.begin() + static_cast<std::ptrdiff_t>(report.hr_root.folder.size()),
                 expected.end(), '\\', '/');
    report.problems.push_back(
        {"discovery_missing", expected,
         "the discovery file " + path + " is missing: every launch of an .xqpl program fails"});
    return;
  }
  report.discovery = env.files.resolve(path).value_or(path);
  version_result v = read_version(env, path);
  report.discovery_version = v.text;
  if (v.text.empty()) report.problems.push_back({"no_version", report.discovery, v.failure});
}

// The INI files, their values and the site roots, into the report; the site roots' values
// into erp_root and hr_root.
void check_settings(const host_environment& env, site_check_report& report, std::string& erp_root,
                    std::string& hr_root, const settings_step& step = {}) {
  constexpr ini_key root_key{"WebSite", "Path", "", "D:\\Sitios\\Erp or /srv/erp"};
  const auto looking_at = [&step](std::string_view what) {
    if (step) step(what);
  };
  const std::string erp_ini = "the INI file " + std::string(erp_ini_file);
  const std::string hr_ini = "the INI file " + std::string(hr_ini_file);
  looking_at(erp_ini);
  report.erp_ini = check_ini(env, erp_ini_file, report);
  looking_at(hr_ini);
  report.hr_ini = check_ini(env, hr_ini_file, report);
  ini_key erp_key = root_key;
  erp_key.meaning = "the ERP site root";
  ini_key hr_key = root_key;
  hr_key.meaning = "the HR site root";
  hr_key.example = "D:\\Sitios\\Rh or /srv/rh";
  constexpr ini_key viewer_key{"Viewer", "Type", "the HR viewer type", "activex or wpf"};
  looking_at(erp_ini);
  read_ini_value(env, report.erp_ini, erp_key, erp_site_root, erp_root, report);
  looking_at(hr_ini);
  read_ini_value(env, report.hr_ini, hr_key, hr_site_root, hr_root, report);
  read_ini_value(env, report.hr_ini, viewer_key, hr_viewer_type, report.viewer_type, report);
  looking_at("the ERP site root " + erp_root);
  report.erp_root = check_root(env, erp_root, "the ERP", report);
  looking_at("the HR site root " + hr_root);
  report.hr_root = check_root(env, hr_root, "the HR", report);
}

}  // namespace

std::vector<check_problem> check_site_settings(const host_environment& env,
                                               const settings_step& step) {
  site_check_report report;
  std::string erp_root;
  std::string hr_root;
  check_settings(env, report, erp_root, hr_root, step);
  return std::move(report.problems);
}

site_check_report check_site(const host_environment& env, const check_progress& progress) {
  site_check_report report;
  std::string erp_root;
  std::string hr_root;
  check_settings(env, report, erp_root, hr_root);
  // Comes before the walks, since the HR walk depends on its result.
  if (report.hr_root.readable) check_discovery(env, report);

  if (report.erp_root.readable) {
    // The resolved folder serves both as the base for the link test and as the start of the walk.
    root_walk(env, report, progress, suite::erp, erp_root, report.erp_root.folder)
        .run(report.erp_root.folder);
  }
  if (report.hr_root.readable) {
    root_walk(env, report, progress, suite::hr, hr_root, report.hr_root.folder)
        .run(report.hr_root.folder);
  }

  // Folders are read in no particular order, so sorting by suite and then address makes reports of
  // the same site comparable.
  std::sort(report.components.begin(), report.components.end(),
            [](const component_check& a, const component_check& b) {
              return std::tie(a.suite, a.url) < std::tie(b.suite, b.url);
            });
  // Stable, so that several problems of one kind at one path stay in the order they were found.
  std::stable_sort(report.problems.begin(), report.problems.end(),
                   [](const check_problem& a, const check_problem& b) {
                     return std::tie(a.path, a.kind) < std::tie(b.path, b.kind);
                   });
  return report;
}

int check_exit_status(const site_check_report& report) {
  return report.problems.empty() ? exit_done : exit_failed;
}

}  // namespace agn
