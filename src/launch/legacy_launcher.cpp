// The legacy launcher (/Opcion): the first-generation menu links. A component whose companion
// exists is sent on to /opcion1 with the same parameters; otherwise the legacy page.
#include "launch/launch_route.h"
#include "launch/page_choice.h"
#include "launch/text_rules.h"
#include "platform/errors.h"
#include "platform/file_looks.h"
#include "shell/AGnGenerDmwImp.h"
#include "text/escaping.h"

namespace agn {

namespace {

// The legacy route shares the ERP re-launch address; its own rules are written out below.
constexpr launch_route legacy_route{"/Opcion",  suite::erp, 4,     "Valor no asignado",
                                    true,       "",         false, "http://",
                                    "/opcion?", false,      3};

}  // namespace

void TAGnGenerDmw::AGnGenerDmwOpcionAction(web_request& Request, web_response& Response,
                                           bool& Handled) {
  FPrograma = not_assigned;
  FClassId = not_assigned;
  FURL = not_assigned;
  FParametrosMenu.clear();
  FVersion = not_assigned;
  FURL_RUTA = not_assigned;
  FCriterio = not_assigned;
  FNombreProg = not_assigned;
  FSistema = "ARDENO-ERP";
  std::string forwarded;
  try {
    FPrograma = Request.query_item(0);
    FClassId = Request.query_item(1);
    FURL = Request.query_item(2);
    FNombreProg = Request.query_item(3);
    filter_swindow_items(Request);

    const std::size_t n = Request.query_count();
    if (n == 5) {
      const std::string& fifth = Request.query_item(4);
      if (character_count(fifth) <= 1) {
        FParametrosMenu = fifth;
      } else {
        FCriterio = "CRITERIA=" + fifth;
        forwarded = fifth;
      }
    } else if (n == 6) {
      FParametrosMenu = Request.query_item(4);
      FCriterio = "CRITERIA=" + Request.query_item(5);
      forwarded = Request.query_item(5);
    }

    check_component_url();
    PathFileOCX = component_path(GetPathWeb());
    PathFileXQAL = erp_companion_path(PathFileOCX);
    if (file_exists(env_, PathFileXQAL)) {
      const code_page& ansi = *env_.ansi;
      std::string address = Request.server_variable("URL") + "/opcion1?";
      address += percent_encode(FPrograma, ansi) + "&" + percent_encode(FClassId, ansi) + "&" +
                 percent_encode(FURL, ansi) + "&" + percent_encode(FNombreProg, ansi) + "&" +
                 percent_encode(FParametrosMenu, ansi);
      if (!forwarded.empty()) address += "&" + percent_encode(forwarded, ansi);
      Response.send_redirect(ansi.narrow(address));
      Handled = true;
      return;
    }

    const std::string url_upper = ascii_upper(FURL);
    if (url_upper.find(".OCX") != std::string::npos ||
        url_upper.find(".CAB") != std::string::npos) {
      PathFileOCX = component_path(GetPathWeb());
      FVersion = "#version=" + GetAppVersion(PathFileOCX);
    } else {
      FVersion.clear();
    }

    encode_program_name();
    build_relaunch_address(legacy_route, Request);
    Response.set_content(PPrOpcion.content());
  } catch (const error& failure) {
    answer_failure(failure, false, Response);
  }
  Handled = true;
}

}  // namespace agn
