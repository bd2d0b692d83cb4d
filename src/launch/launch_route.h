// Where the six launch routes differ, as data: one row per route, read by the shared steps.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "shell/AGnGenerDmwImp.h"
#include "shell/route_table.h"

namespace agn {

enum class suite { erp, hr };

inline constexpr std::string_view not_assigned = "Valor no asignado";

// A row names its path, suite, positional count and XBAP page, and whatever else differs
// from the defaults here.
struct launch_route {
  std::string_view path;
  suite family;
  std::size_t positional;                                // P: positional items, the smallest query
  page_producer<TAGnGenerDmw> TAGnGenerDmw::*xbap_page;  // the route's XBAP page producer
  std::string_view criteria_placeholder = not_assigned;
  bool filters_swindow = true;               // removes the "sWindow" items
  std::string_view viewer_param_name = "";   // one extra item: the viewer parameter when so
                                             // named; empty: one extra item is always criteria
  bool takes_program_mark = false;           // /Opcion1: "." at the end of the program name
  std::string_view scheme = "http://";       // of the title bar's back button
  std::string_view route_text = "/opcion?";  // of the re-launch address
  bool fixed_wpf_viewer = false;             // /Opcion4: the XBAP page without reading the INI
};

inline constexpr launch_route opcion1_route{.path = "/Opcion1",
                                            .family = suite::erp,
                                            .positional = 5,
                                            .xbap_page = &TAGnGenerDmw::PPrOpcion3,
                                            .viewer_param_name = "S",
                                            .takes_program_mark = true};
inline constexpr launch_route opcion2_route{.path = "/Opcion2",
                                            .family = suite::hr,
                                            .positional = 4,
                                            .xbap_page = &TAGnGenerDmw::PPrOpcion4,
                                            .viewer_param_name = "P"};
inline constexpr launch_route opcion3_route{.path = "/Opcion3",
                                            .family = suite::erp,
                                            .positional = 5,
                                            .xbap_page = &TAGnGenerDmw::PPrOpcion3,
                                            .criteria_placeholder = "Valor_no_asignado",
                                            .filters_swindow = false};
inline constexpr launch_route opcion4_route{.path = "/Opcion4",
                                            .family = suite::hr,
                                            .positional = 4,
                                            .xbap_page = &TAGnGenerDmw::PPrOpcion4,
                                            .viewer_param_name = "P",
                                            .route_text = "/opcion4?",
                                            .fixed_wpf_viewer = true};
inline constexpr launch_route opcion5_route{.path = "/Opcion5",
                                            .family = suite::erp,
                                            .positional = 5,
                                            .xbap_page = &TAGnGenerDmw::PPrOpcion5,
                                            .criteria_placeholder = "Valor_no_asignado",
                                            .filters_swindow = false,
                                            .scheme = "https://"};
inline constexpr launch_route opcion6_route{.path = "/Opcion6",
                                            .family = suite::hr,
                                            .positional = 4,
                                            .xbap_page = &TAGnGenerDmw::PPrOpcion6,
                                            .viewer_param_name = "P",
                                            .scheme = "https://"};

// The legacy route shares the ERP re-launch address and the field reset of the other
// launches; its own rules are written out in its launcher.
inline constexpr launch_route legacy_route{.path = "/Opcion",
                                           .family = suite::erp,
                                           .positional = 4,
                                           .xbap_page = &TAGnGenerDmw::PPrOpcion3};

// The launch routes in the route table's order: what lists or groups them (the site check's
// pages of a component) walks this.
inline constexpr auto launch_routes =
    std::to_array<const launch_route*>({&opcion1_route, &opcion2_route, &opcion3_route,
                                        &opcion4_route, &opcion5_route, &opcion6_route});

static_assert(std::ranges::all_of(launch_routes,
                                  [](const launch_route* route) {
                                    return route_table_has_path(route->path);
                                  }),
              "every launch route is an item of the route table");

}  // namespace agn
