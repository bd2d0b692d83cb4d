// The site check's report: a table for people, one JSON object for scripts.
#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <iomanip>

#include "check/site_check.h"

namespace agn {

namespace {

// In the table an empty string in a result means that nothing was found, and the dash keeps that
// visible. The JSON writers don't use this and pass the empty string through.
std::string or_dash(const std::string& text) {
  return text.empty() ? std::string("-") : text;
}

// An empty matched is tested first because check_ini leaves readable false both for a file that is
// missing and for one that cannot be opened. The values are listed in every case: read_ini_value
// adds an entry even when the read failed, and its empty value prints as a dash.
void write_ini(std::ostream& out, const ini_check& ini) {
  out << "  INI file     " << ini.file << ": ";
  if (ini.matched.empty()) {
    out << "not found\n";
  } else {
    out << (ini.readable ? "found as " : "unreadable: ") << ini.matched << '\n';
  }
  for (const auto& [name, value] : ini.values) {
    // The width holds for the name alone and pads without cutting: "WebSite/Path" has 12
    // characters and gets one space, while a name of 13 or more would run into its value.
    out << "  " << std::left << std::setw(13) << name << or_dash(value) << '\n';
  }
}

// The tests follow the order in which check_root gives up: no value configured, path not found,
// not a folder, not readable. A later field means something only once the earlier ones hold, so
// readable is looked at only for a folder.
void write_root(std::ostream& out, const root_check& root) {
  out << "  site root    ";
  if (root.configured.empty()) {
    out << "-\n";
  } else if (root.folder.empty()) {
    out << root.configured << ": not found\n";
  } else {
    out << root.configured << ": " << root.folder
        << (root.is_folder ? (root.readable ? " (folder, readable)" : " (folder, unreadable)")
                           : " (not a folder)")
        << '\n';
  }
}

// Joins the routes into one line, such as "/Opcion2, /Opcion6: ActiveX; /Opcion4: XBAP, title
// bar".
std::string pages_text(const component_check& c) {
  std::string text;
  for (const auto& p : c.pages) text += (text.empty() ? "" : "; ") + p.route + ": " + p.page;
  return text;
}

boost::json::object ini_json(const ini_check& ini) {
  boost::json::object values;
  for (const auto& [name, value] : ini.values) values[name] = value;
  return {{"file", ini.file},
          {"found", !ini.matched.empty()},
          {"matched", ini.matched},
          {"readable", ini.readable},
          {"values", std::move(values)}};
}

// A file standing where the folder should be gives exists true with is_folder and readable both
// false.
boost::json::object root_json(const root_check& root) {
  return {{"configured", root.configured},
          {"folder", root.folder},
          {"exists", !root.folder.empty()},
          {"is_folder", root.is_folder},
          {"readable", root.readable}};
}

}  // namespace

void write_check_table(std::ostream& out, const site_check_report& r) {
  out << "ERP (Ardeno)\n";
  write_ini(out, r.erp_ini);
  write_root(out, r.erp_root);
  out << "HR (Pelvor)\n";
  write_ini(out, r.hr_ini);
  write_root(out, r.hr_root);
  out << "  discovery    " << or_dash(r.discovery);
  if (!r.discovery_version.empty()) out << " (" << r.discovery_version << ')';
  out << "\n\nComponents: " << r.components.size() << '\n';
  for (const auto& c : r.components) {
    out << "  " << c.suite << ' ' << c.url << '\n';
    // An HR entry has no file of its own to show here: hr_program sets path to the name without
    // extension, leaves version empty and records the file it read as the companion.
    if (c.suite == "ERP")
      out << "      file       " << c.path << "  " << or_dash(c.version) << '\n';
    out << "      companion  " << or_dash(c.companion);
    // Without a companion its version is left out, so that the line shows one dash and not two.
    if (!c.companion.empty()) out << "  " << or_dash(c.companion_version);
    if (!c.date_stamp.empty()) out << "  " << c.date_stamp;
    out << '\n';
    for (const auto& p : c.pages) out << "      " << p.route << ": " << p.page << '\n';
  }
  out << "\nProblems: " << r.problems.size() << '\n';
  for (const auto& p : r.problems) {
    out << "  " << p.kind << "  " << p.path << "\n      " << p.message << '\n';
  }
  out << '\n'
      << r.files_walked << " files walked; " << r.problems.size() << " problem"
      << (r.problems.size() == 1 ? "" : "s") << '\n';
}

void write_check_json(std::ostream& out, const site_check_report& r) {
  boost::json::array components;
  for (const auto& c : r.components) {
    boost::json::object pages;
    // Pages are keyed by route, so the routes of one component must differ: a repeated one would
    // replace the earlier page.
    for (const auto& p : c.pages) pages[p.route] = p.page;
    // The summary is built from c.pages, not from the local object that is moved from in the same
    // expression.
    components.push_back(boost::json::object{{"suite", c.suite},
                                             {"url", c.url},
                                             {"path", c.path},
                                             {"version", c.version},
                                             {"companion", c.companion},
                                             {"companion_version", c.companion_version},
                                             {"date_stamp", c.date_stamp},
                                             {"pages", std::move(pages)},
                                             {"summary", pages_text(c)}});
  }
  boost::json::array problems;
  for (const auto& p : r.problems) {
    problems.push_back(
        boost::json::object{{"kind", p.kind}, {"path", p.path}, {"message", p.message}});
  }
  boost::json::object hr{
      {"ini", ini_json(r.hr_ini)},
      {"site_root", root_json(r.hr_root)},
      {"viewer_type", r.viewer_type},
      {"discovery", boost::json::object{{"path", r.discovery}, {"version", r.discovery_version}}}};
  // The status member is the number check_exit_status gives, so a script can read it from the
  // output alone.
  const boost::json::object report{
      {"erp",
       boost::json::object{{"ini", ini_json(r.erp_ini)}, {"site_root", root_json(r.erp_root)}}},
      {"hr", std::move(hr)},
      {"components", std::move(components)},
      {"problems", std::move(problems)},
      {"files_walked", r.files_walked},
      {"status", check_exit_status(r)}};
  out << boost::json::serialize(report) << '\n';
}

}  // namespace agn
