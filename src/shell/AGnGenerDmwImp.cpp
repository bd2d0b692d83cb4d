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
  // What one request saw of the files is never seen by another, even when the handler throws.
  struct request_looks {
    TAGnGenerDmw& m;
    explicit request_looks(TAGnGenerDmw& module) : m(module) {
      m.looks_.clear();
      m.env_.looks = &m.looks_;
    }
    ~request_looks() {
      m.env_.looks = nullptr;
      m.looks_.clear();
    }
    request_looks(const request_looks&) = delete;
    request_looks& operator=(const request_looks&) = delete;
  } scope(*this);
  dispatch_actions<TAGnGenerDmw>(*this, route_table, request, response);
}

}  // namespace agn
