// The web module's route table: the action items in the order the dispatcher tries them.
// What else names the routes takes them from here: the metrics count requests by the items'
// names, and the launch routes' rows (launch/launch_route.h) are checked against their paths.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "framework/web_module.h"
#include "shell/AGnGenerDmwImp.h"

namespace agn {

// Every item accepts every method and has no producer attached: its handler produces the
// answer.
inline constexpr auto route_table = std::to_array<action_item<TAGnGenerDmw>>({
    {"Error", "", true, &TAGnGenerDmw::AGnGenerDmwErrorAction},
    {"Opcion", "/Opcion", false, &TAGnGenerDmw::AGnGenerDmwOpcionAction},
    {"Opcion1", "/Opcion1", false, &TAGnGenerDmw::AGnGenerDmwOpcion1Action},
    {"Opcion2", "/Opcion2", false, &TAGnGenerDmw::AGnGenerDmwOpcion2Action},
    {"Opcion3", "/Opcion3", false, &TAGnGenerDmw::AGnGenerDmwOpcion3Action},
    {"Opcion4", "/Opcion4", false, &TAGnGenerDmw::AGnGenerDmwOpcion4Action},
    {"Opcion5", "/Opcion5", false, &TAGnGenerDmw::AGnGenerDmwOpcion5Action},
    {"Opcion6", "/Opcion6", false, &TAGnGenerDmw::AGnGenerDmwOpcion6Action},
    {"CerrarSesion", "/CerrarSesion", false, &TAGnGenerDmw::AGnGenerDmwCerrarSesionAction},
});

// The items' names in the table's order.
inline constexpr std::array<std::string_view, route_table.size()> route_names = [] {
  std::array<std::string_view, route_table.size()> names{};
  for (std::size_t i = 0; i < route_table.size(); ++i) names[i] = route_table[i].name;
  return names;
}();

// True when an item of the table has this path, exactly as written there.
constexpr bool route_table_has_path(std::string_view path) {
  for (const auto& item : route_table) {
    if (item.path == path) return true;
  }
  return false;
}

}  // namespace agn
