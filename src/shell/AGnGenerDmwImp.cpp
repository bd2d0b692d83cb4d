// The web module's route table and the dispatch of a request (its producers are bound to
// their templates in pages/producers.cpp).
#include "shell/AGnGenerDmwImp.h"

#include <array>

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

void TAGnGenerDmw::dispatch(web_request& request, web_response& response) {
  dispatch_actions<TAGnGenerDmw>(*this, route_table, request, response);
}

}  // namespace agn
