// The script lines that the three ActiveX pages (ERP, HR, legacy) write alike.
#include "shell/AGnGenerDmwImp.h"
#include "text/escaping.h"

namespace agn {

// True when the tag is one of the shared ones, its replacement then set.
bool TAGnGenerDmw::activex_script_tag(std::string_view tag, std::string& replace) const {
  if (tag == "MENPARAM") {
    if (!FParametrosMenu.empty()) replace = script_line("men_para", FParametrosMenu);
  } else if (tag == "URL_RUTA") {
    replace = script_line("parametros", FURL_RUTA);
  } else if (tag == "CRITERIO") {
    replace = script_line("params", FCriterio);
  } else if (tag == "DEBUG") {
    replace.clear();  // the debugging line is empty in every case
  } else {
    return false;
  }
  return true;
}

}  // namespace agn
