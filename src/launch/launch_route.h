// Where the six launch routes differ, as data: one row per route, read by the shared steps.
#pragma once

#include <cstddef>
#include <string_view>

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
  int xbap_producer;                   // PPrOpcion3 .. PPrOpcion6
};

inline constexpr std::string_view not_assigned = "Valor no asignado";

// clang-format off
inline constexpr launch_route opcion1_route{"/Opcion1", suite::erp, 5, "Valor no asignado", true,  "S", true,  "http://",  "/opcion?",  false, 3};
inline constexpr launch_route opcion2_route{"/Opcion2", suite::hr,  4, "Valor no asignado", true,  "P", false, "http://",  "/opcion?",  false, 4};
inline constexpr launch_route opcion3_route{"/Opcion3", suite::erp, 5, "Valor_no_asignado", false, "",  false, "http://",  "/opcion?",  false, 3};
inline constexpr launch_route opcion4_route{"/Opcion4", suite::hr,  4, "Valor no asignado", true,  "P", false, "http://",  "/opcion4?", true,  4};
inline constexpr launch_route opcion5_route{"/Opcion5", suite::erp, 5, "Valor_no_asignado", false, "",  false, "https://", "/opcion?",  false, 5};
inline constexpr launch_route opcion6_route{"/Opcion6", suite::hr,  4, "Valor no asignado", true,  "P", false, "https://", "/opcion?",  false, 6};
// clang-format on

}  // namespace agn
