// How a launcher chooses its page from what it found on disk. The launchers decide through
// these, and so does the site check when it tells which page a component's launch gets.
#pragma once

#include <string>
#include <string_view>

#include "launch/launch_route.h"
#include "launch/text_rules.h"

namespace agn {

// The ERP companion's path: the component path's first ".ocx" (any letter case, searched
// from the start, site root included) becomes ".xqal"; a cabinet is its own companion.
inline std::string erp_companion_path(std::string_view component_path) {
  return replace_first_ignoring_case(component_path, ".ocx", ".xqal");
}
inline void erp_companion_path(std::string& out, std::string_view component_path) {
  replace_first_ignoring_case(out, component_path, ".ocx", ".xqal");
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

// The HR XBAP page, not the ActiveX page: the viewer type is exactly "wpf" (the route that
// fixes the viewer passes "wpf").
inline bool hr_answers_xbap(std::string_view viewer_type) {
  return viewer_type == "wpf";
}

}  // namespace agn
