// The steps that the six launch routes share, in the order they run them.
#include <charconv>
#include <string>

#include "framework/errors.h"
#include "launch/launch_route.h"
#include "launch/text_rules.h"
#include "shell/AGnGenerDmwImp.h"
#include "text/escaping.h"

namespace agn {

namespace {

[[noreturn]] void throw_bad_component_url(const std::string& url) {
  throw error("Error TAGnGenerDmw.RutaComponente: Ruta de componente no v\u00e1lida: " + url);
}

// The fields of the positional items, as a launch has them before it takes any.
void reset_item_fields(TAGnGenerDmw& m) {
  m.FPrograma = not_assigned;
  m.FClassId = not_assigned;
  m.FURL = not_assigned;
  m.FNombreProg = not_assigned;
  m.FParametrosMenu.clear();
}

}  // namespace

void TAGnGenerDmw::reset_launch_context(const launch_route& route, bool items_after_count) {
  FError.clear();
  if (!items_after_count) {
    reset_item_fields(*this);
  } else if (route.family == suite::hr) {
    FClassId = not_assigned;  // no HR item fills it
  }
  FVersion = not_assigned;
  FURL_RUTA = not_assigned;
  FCriterio = route.criteria_placeholder;
  FServidor.clear();
  FServidorWeb.clear();
  FVersionXQAL.clear();
  FSolvane.clear();
}

// A failure here, the query's decoding included, leaves the item fields reset, as a launch
// whose items are taken after this check expects.
void TAGnGenerDmw::check_query_count(const launch_route& route, web_request& request) {
  std::size_t count = 0;
  try {
    count = request.query_count();
  } catch (...) {
    reset_item_fields(*this);
    throw;
  }
  if (count < route.positional) {
    reset_item_fields(*this);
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
  std::size_t n = request.query_count();
  for (std::size_t i = 0; i < n;) {
    if (request.query_item(i).find("sWindow") != std::string::npos) {
      request.query_delete(i);
      --n;
    } else {
      ++i;
    }
  }
}

void TAGnGenerDmw::take_extra_items(const launch_route& route, web_request& request) {
  const std::size_t p = route.positional;
  const std::size_t n = request.query_count();
  if (n == p + 1) {
    const std::string_view name = request.query_name_view(p);
    if (!route.viewer_param_name.empty() && name == route.viewer_param_name) {
      FSolvane = request.query_value_view(name);
    } else {
      FCriterio = "CRITERIA=";
      FCriterio += request.query_item(p);
    }
  } else if (n == p + 2) {
    FCriterio = "CRITERIA=";
    FCriterio += request.query_item(p);
    FSolvane = request.query_value_view(request.query_name_view(p + 1));
  }
}

// The site root followed by the component URL whose first "/" becomes "\"; refused when that
// path would not lie under the root, before any file is looked at.
void TAGnGenerDmw::component_path(const std::string& site_root, std::string& path) const {
  if (!joins_under_root(site_root, FURL)) throw_bad_component_url(FURL);
  path = site_root;
  path += FURL;
  if (const auto slash = path.find('/', site_root.size()); slash != std::string::npos) {
    path[slash] = '\\';
  }
}

void TAGnGenerDmw::take_server_names(web_request& request) {
  FServidor.clear();
  request.append_host(FServidor);
  FServidorWeb = FServidor;
  FServidorWeb += ':';
  char digits[16];
  const auto written = std::to_chars(digits, digits + sizeof digits, request.server_port());
  FServidorWeb.append(digits, written.ptr);
}

// The title bar of the XBAP pages, written into block.
void TAGnGenerDmw::title_bar_block(const launch_route& route, std::string& block) const {
  const std::string_view image = route.family == suite::erp
                                     ? "/ardeno/img/arrow_left_dw.png\" value=\"Regresar\" "
                                       "onclick=\"Cerrar()\" />"
                                     : "/img/arrow_left_dw.png\" value=\"Regresar\" "
                                       "onclick=\"Cerrar()\" />";
  block.clear();
  block +=
      "    <div id=\"dvHerramientas\" class=\"dvHerramienta\">\r\n"
      "      <table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" style=\"width: 100%;\">\r\n"
      "        <tr>\r\n"
      "          <td\r\n"
      "            style=\"padding:5px 5px 5px 5px; width: 100%\">";
  append_html(block, FTITULO);
  block +=
      "\r\n"
      "          </td>\r\n"
      "          <td\r\n"
      "            style=\"padding:3px 5px 5px 5px; width: 100px\">\r\n"
      "            <input id=\"Regresar\" type=\"image\" src=\"";
  block += route.scheme;
  append_html(block, FServidorWeb);
  block += image;
  block +=
      "\r\n"
      "          </td>\r\n"
      "        </tr>\r\n"
      "      </table>\r\n"
      "    </div>\r\n";
}

void TAGnGenerDmw::encode_program_name() {
  if (FNombreProg.find(' ') == std::string::npos) return;  // nothing to replace, J as it was
  replace_all(text_scratch_, FNombreProg, " ", "%20", J);
  FNombreProg.swap(text_scratch_);
}

void TAGnGenerDmw::build_relaunch_address(const launch_route& route, web_request& request) {
  std::string& address = FURL_RUTA;
  address.clear();
  request.append_server_variable(address, "URL");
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
}

void TAGnGenerDmw::send_error_page(const std::exception& failure, bool keep_error,
                                   web_response& response) {
  if (!keep_error || FError.empty()) {
    FError = message_of(failure) + " -- " + " - PRG :" + FPrograma + " - CID :" + FClassId +
             " - URL :" + FURL + " - PRM :" + FParametrosMenu + " - VER :" + FVersion;
  }
  PPrError.content(response.content_to_write());
  response.mark_failure(FError);
  response.send_response();
}

void TAGnGenerDmw::check_component_url() const {
  if (!is_safe_component_url(FURL)) throw_bad_component_url(FURL);
}

}  // namespace agn
