// The web module's page producers, in declaration order, each bound to its template and its
// tag handler; the error and session-close templates are the shell's own.
#include "pages/templates.h"
#include "shell/AGnGenerDmwImp.h"
#include "shell/fixed_pages.h"

namespace agn {

namespace {
using M = TAGnGenerDmw;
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
      env_(env) {
  env_.looks = nullptr;
}

}  // namespace agn
