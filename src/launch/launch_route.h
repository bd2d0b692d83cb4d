// Where the six launch routes differ, as data: one row per route, read by the shared steps.
#pragma once

#include <cstddef>
#include <string_view>

#include "shell/AGnGenerDmwImp.h"

namespace agn {

enum class suite { erp, hr };

struct launch_route {
  std::string_view path;
  suite family;
  std::size_t positional;  // P: positional items, the smallest query
  std::string_view criteria_placeholder;
  bool filters_swindow;                // removes the "sWindow" items
  std::string_view viewer_param_name;  // one extra item: the viewer parameter when so named;
                                       // empty: one extra item is always criteria
  bool takes_program_mark;             // /Opcion1: "." at the end of the program name
  std::string_view scheme;             // of the title bar's back button
  std::string_view route_text;         // of the re-launch address
  bool fixed_wpf_viewer;               // /Opcion4: the XBAP page without reading the INI
  page_producer<TAGnGenerDmw> TAGnGenerDmw::*xbap_page;  // the route's XBAP page producer
};

inline constexpr std::string_view not_assigned = "Valor no asignado";

inline constexpr launch_route opcion1_route{.path = "/Opcion1",
                                            .family = suite::erp,
                                            .positional = 5,
                                            .criteria_placeholder = "Valor no asignado",
                                            .filters_swindow = true,
                                            .viewer_param_name = "S",
                                            .takes_program_mark = true,
                                            .scheme = "http://",
                                            .route_text = "/opcion?",
                                            .fixed_wpf_viewer = false,
                                            .xbap_page = &TAGnGenerDmw::PPrOpcion3};
inline constexpr launch_route opcion2_route{.path = "/Opcion2",
                                            .family = suite::hr,
                                            .positional = 4,
                                            .criteria_placeholder = "Valor no asignado",
                                            .filters_swindow = true,
                                            .viewer_param_name = "P",
                                            .takes_program_mark = false,
                                            .scheme = "http://",
                                            .route_text = "/opcion?",
                                            .fixed_wpf_viewer = false,
                                            .xbap_page = &TAGnGenerDmw::PPrOpcion4};
inline constexpr launch_route opcion3_route{.path = "/Opcion3",
                                            .family = suite::erp,
                                            .positional = 5,
                                            .criteria_placeholder = "Valor_no_asignado",
                                            .filters_swindow = false,
                                            .viewer_param_name = "",
                                            .takes_program_mark = false,
                                            .scheme = "http://",
                                            .route_text = "/opcion?",
                                            .fixed_wpf_viewer = false,
                                            .xbap_page = &TAGnGenerDmw::PPrOpcion3};
inline constexpr launch_route opcion4_route{.path = "/Opcion4",
                                            .family = suite::hr,
                                            .positional = 4,
                                            .criteria_placeholder = "Valor no asignado",
                                            .filters_swindow = true,
                                            .viewer_param_name = "P",
                                            .takes_program_mark = false,
                                            .scheme = "http://",
                                            .route_text = "/opcion4?",
                                            .fixed_wpf_viewer = true,
                                            .xbap_page = &TAGnGenerDmw::PPrOpcion4};
inline constexpr launch_route opcion5_route{.path = "/Opcion5",
                                            .family = suite::erp,
                                            .positional = 5,
                                            .criteria_placeholder = "Valor_no_asignado",
                                            .filters_swindow = false,
                                            .viewer_param_name = "",
                                            .takes_program_mark = false,
                                            .scheme = "https://",
                                            .route_text = "/opcion?",
                                            .fixed_wpf_viewer = false,
                                            .xbap_page = &TAGnGenerDmw::PPrOpcion5};
inline constexpr launch_route opcion6_route{.path = "/Opcion6",
                                            .family = suite::hr,
                                            .positional = 4,
                                            .criteria_placeholder = "Valor no asignado",
                                            .filters_swindow = true,
                                            .viewer_param_name = "P",
                                            .takes_program_mark = false,
                                            .scheme = "https://",
                                            .route_text = "/opcion?",
                                            .fixed_wpf_viewer = false,
                                            .xbap_page = &TAGnGenerDmw::PPrOpcion6};

}  // namespace agn
