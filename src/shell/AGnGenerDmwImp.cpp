// The dispatch of a request through the web module's route table (shell/route_table.h; its
// producers are bound to their templates in pages/producers.cpp).
#include "shell/AGnGenerDmwImp.h"

#include "shell/route_table.h"

namespace agn {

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
