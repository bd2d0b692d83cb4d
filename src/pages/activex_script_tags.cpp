// The script lines that the three ActiveX pages (ERP, HR, legacy) write alike.
#include "shell/AGnGenerDmwImp.h"
#include "text/escaping.h"

namespace agn {

// True when the tag is one of the shared ones, its replacement then written into the empty
// replace.
bool TAGnGenerDmw::activex_script_tag(std::string_view tag, std::string& replace) const {
  if (tag == "MENPARAM") {
    if (!FParametrosMenu.empty()) append_script_line(replace, "men_para", FParametrosMenu);
  } else if (tag == "URL_RUTA") {
    append_script_line(replace, "parametros", FURL_RUTA);
  } else if (tag == "CRITERIO") {
    append_script_line(replace, "params", FCriterio);
  } else if (tag == "DEBUG") {
    replace.clear();  // the debugging line is empty in every case
  } else {
    return false;
  }
  return true;
}

}  // namespace agn
