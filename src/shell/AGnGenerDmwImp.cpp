// The web module's make-up: its producers, its route table and the dispatch of a request.
#include "shell/AGnGenerDmwImp.h"

#include <array>

#include "pages/templates.h"

namespace agn {

namespace {

using M = TAGnGenerDmw;

// The action items in the order the dispatcher tries them. Every item accepts every method
// and has no producer attached: its handler produces the answer.
constexpr std::array<action_item<M>, 9> route_table = {{
    {"Error", "", true, &M::AGnGenerDmwErrorAction},
    {"Opcion", "/Opcion", false, &M::AGnGenerDmwOpcionAction},
    {"Opcion1", "/Opcion1", false, &M::AGnGenerDmwOpcion1Action},
    {"Opcion2", "/Opcion2", false, &M::AGnGenerDmwOpcion2Action},
    {"Opcion3", "/Opcion3", false, &M::AGnGenerDmwOpcion3Action},
    {"Opcion4", "/Opcion4", false, &M::AGnGenerDmwOpcion4Action},
    {"Opcion5", "/Opcion5", false, &M::AGnGenerDmwOpcion5Action},
    {"Opcion6", "/Opcion6", false, &M::AGnGenerDmwOpcion6Action},
    {"CerrarSesion", "/CerrarSesion", false, &M::AGnGenerDmwCerrarSesionAction},
}};

}  // namespace

TAGnGenerDmw::TAGnGenerDmw(const host_environment& env)
    : PPrError(*this, templates::error_text(), &M::PPrErrorHTMLTag),
      PPrOpcion(*this, templates::legacy_activex_text(), &M::PPrOpcionHTMLTag),
      PPrOpcion1(*this, templates::erp_activex_text(), &M::PPrOpcion1HTMLTag),
      PPrCerrarSesion(*this, templates::session_close_text()),
      PPrOpcion2(*this, templates::hr_activex_text(), &M::PPrOpcion2HTMLTag),
      PPrOpcion3(*this, templates::xbap_text(3), &M::PPrOpcion3HTMLTag),
      PPrOpcion4(*this, templates::xbap_text(4), &M::PPrOpcion4HTMLTag),
      PPrOpcion6(*this, templates::xbap_text(6), &M::PPrOpcion6HTMLTag),
      PPrOpcion5(*this, templates::xbap_text(5), &M::PPrOpcion5HTMLTag),
      env_(env) {}

std::span<const action_item<TAGnGenerDmw>> TAGnGenerDmw::action_items() {
  return route_table;
}

void TAGnGenerDmw::dispatch(web_request& request, web_response& response) {
  dispatch_actions<TAGnGenerDmw>(*this, route_table, request, response);
}

}  // namespace agn
