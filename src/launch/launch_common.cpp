// The steps that the six launch routes share, in the order they run them.
#include <string>

#include "launch/launch_route.h"
#include "launch/text_rules.h"
#include "platform/errors.h"
#include "shell/AGnGenerDmwImp.h"
#include "text/escaping.h"

namespace agn {

namespace {

[[noreturn]] void refuse_component_url(const std::string& url) {
  throw error("Error TAGnGenerDmw.RutaComponente: Ruta de componente no v\u00e1lida: " + url);
}

}  // namespace

void TAGnGenerDmw::reset_launch_context(const launch_route& route) {
  FError.clear();
  FPrograma = not_assigned;
  FClassId = not_assigned;
  FURL = not_assigned;
  FParametrosMenu.clear();
  FVersion = not_assigned;
  FURL_RUTA = not_assigned;
  FCriterio = route.criteria_placeholder;
  FNombreProg = not_assigned;
  FServidor.clear();
  FServidorWeb.clear();
  FVersionXQAL.clear();
  FSolvane.clear();
}

void TAGnGenerDmw::check_query_count(const launch_route& route, web_request& request) {
  if (request.query_count() < route.positional) {
    FError = "N\u00famero de par\u00e1metros no v\u00e1lidos. Actualice AGnMenus -- " +
             request.query_comma_text();
    throw silent_abort();
  }
}

void TAGnGenerDmw::take_positional_items(const launch_route& route, web_request& request) {
  std::size_t i = 0;
  FPrograma = request.query_item(i++);
  if (route.family == suite::erp) FClassId = request.query_item(i++);
  FURL = request.query_item(i++);
  FNombreProg = request.query_item(i++);
  FParametrosMenu = request.query_item(i++);
}

// Every item whose text holds "sWindow" (with regard to case) leaves the query; the items
// after a removed one are looked at like any other.
void TAGnGenerDmw::filter_swindow_items(web_request& request) {
  for (std::size_t i = 0; i < request.query_count();) {
    if (request.query_item(i).find("sWindow") != std::string::npos) {
      request.query_delete(i);
    } else {
      ++i;
    }
  }
}

void TAGnGenerDmw::take_extra_items(const launch_route& route, web_request& request) {
  const std::size_t p = route.positional;
  const std::size_t n = request.query_count();
  if (n == p + 1) {
    const std::string name = request.query_name(p);
    if (!route.viewer_param_name.empty() && name == route.viewer_param_name) {
      FSolvane = request.query_value(name);
    } else {
      FCriterio = "CRITERIA=" + request.query_item(p);
    }
  } else if (n == p + 2) {
    FCriterio = "CRITERIA=" + request.query_item(p);
    FSolvane = request.query_value(request.query_name(p + 1));
  }
}

// The site root followed by the component URL whose first "/" becomes "\"; refused when that
// path would not lie under the root, before any file is looked at.
std::string TAGnGenerDmw::component_path(const std::string& site_root) const {
  if (!joins_under_root(site_root, FURL)) refuse_component_url(FURL);
  std::string url = FURL;
  if (const auto slash = url.find('/'); slash != std::string::npos) url[slash] = '\\';
  return site_root + url;
}

void TAGnGenerDmw::take_server_names(web_request& request) {
  FServidor = request.host();
  FServidorWeb = request.host() + ":" + std::to_string(request.server_port());
}

std::string TAGnGenerDmw::title_bar_block(const launch_route& route) const {
  const std::string_view image = route.family == suite::erp
                                     ? "/ardeno/img/arrow_left_dw.png\" value=\"Regresar\" "
                                       "onclick=\"Cerrar()\" />"
                                     : "/img/arrow_left_dw.png\" value=\"Regresar\" "
                                       "onclick=\"Cerrar()\" />";
  std::string block;
  block += "    <div id=\"dvHerramientas\" class=\"dvHerramienta\">\r\n";
  block +=
      "      <table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" style=\"width: 100%;\">\r\n";
  block += "        <tr>\r\n";
  block += "          <td\r\n";
  block +=
      "            style=\"padding:5px 5px 5px 5px; width: 100%\">" + escape_html(FTITULO) + "\r\n";
  block += "          </td>\r\n";
  block += "          <td\r\n";
  block += "            style=\"padding:3px 5px 5px 5px; width: 100px\">\r\n";
  block += "            <input id=\"Regresar\" type=\"image\" src=\"";
  block += route.scheme;
  block += escape_html(FServidorWeb);
  block += image;
  block += "\r\n";
  block += "          </td>\r\n";
  block += "        </tr>\r\n";
  block += "      </table>\r\n";
  block += "    </div>\r\n";
  return block;
}

void TAGnGenerDmw::encode_program_name() {
  FNombreProg = replace_all(FNombreProg, " ", "%20", J);
}

void TAGnGenerDmw::build_relaunch_address(const launch_route& route, web_request& request) {
  std::string address = request.server_variable("URL");
  address += route.route_text;
  address += FPrograma;
  if (route.family == suite::erp) {
    address += '&';
    address += FClassId;
  }
  address += '&';
  address += FURL;
  address += '&';
  address += FNombreProg;
  address += '&';
  address += FParametrosMenu;
  FURL_RUTA = std::move(address);
}

void TAGnGenerDmw::answer_failure(const std::exception& failure, bool keep_error,
                                  web_response& response) {
  if (!keep_error || FError.empty()) {
    FError = message_of(failure) + " -- " + " - PRG :" + FPrograma + " - CID :" + FClassId +
             " - URL :" + FURL + " - PRM :" + FParametrosMenu + " - VER :" + FVersion;
  }
  response.set_content(PPrError.content());
  response.mark_failure(FError);
  response.send_response();
}

void TAGnGenerDmw::check_component_url() const {
  if (!is_safe_component_url(FURL)) refuse_component_url(FURL);
}

}  // namespace agn
