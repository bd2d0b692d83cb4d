// How a launcher chooses its page from what it found on disk. The launchers decide through
// these, and so does the site check when it tells which page a component's launch gets.
#pragma once

#include <string>
#include <string_view>

#include "launch/launch_route.h"
#include "launch/text_rules.h"

namespace agn {

inline constexpr std::string_view erp_component_suffix = ".ocx";
inline constexpr std::string_view erp_companion_suffix = ".xqal";

// The ERP companion's path: the component path's first ".ocx" (any letter case, searched
// from the start, site root included) becomes ".xqal"; a cabinet is its own companion.
inline std::string erp_companion_path(std::string_view component_path) {
  return replace_first_ignoring_case(component_path, erp_component_suffix, erp_companion_suffix);
}
inline void erp_companion_path(std::string& out, std::string_view component_path) {
  replace_first_ignoring_case(out, component_path, erp_component_suffix, erp_companion_suffix);
}

// The component that a path ending in ".xqal" (any letter case) is the companion of: that
// ending becomes ".ocx".
inline std::string erp_component_of_companion(std::string_view companion_path) {
  std::string component(
      companion_path.substr(0, companion_path.size() - erp_companion_suffix.size()));
  component += erp_component_suffix;
  return component;
}

// The HR companion: a launch looks for the component path with ".xqpl" appended first, and
// takes the one with ".xqpe" appended when there is none; only the first reads the
// discovery file.
inline constexpr std::string_view hr_companion_first = ".xqpl";
inline constexpr std::string_view hr_companion_else = ".xqpe";
inline std::string_view hr_companion_suffix(bool first_exists) {
  return first_exists ? hr_companion_first : hr_companion_else;
}

// An ERP launch whose companion exists shows the title bar unless the companion's version
// holds "14.0.0.".
inline bool erp_shows_title_bar(std::string_view companion_version) {
  return companion_version.find("14.0.0.") == std::string_view::npos;
}

// The ERP XBAP page, not the ActiveX page: the companion exists and, on the route that takes
// the program-name mark, the program name ends in ".".
inline bool erp_answers_xbap(const launch_route& route, bool companion_found, bool program_mark) {
  return companion_found && (!route.takes_program_mark || program_mark);
}

// The viewer type of the HR XBAP page, which the route that fixes the viewer passes.
inline constexpr std::string_view hr_xbap_viewer = "wpf";

// The HR XBAP page, not the ActiveX page: the viewer type is exactly "wpf".
inline bool hr_answers_xbap(std::string_view viewer_type) {
  return viewer_type == hr_xbap_viewer;
}

}  // namespace agn
