// The ERP launcher: /Opcion1, /Opcion3 and /Opcion5 run one procedure and differ only in
// their row of the route table.
#include "cache/file_looks.h"
#include "framework/errors.h"
#include "launch/launch_route.h"
#include "launch/page_choice.h"
#include "launch/text_rules.h"
#include "shell/AGnGenerDmwImp.h"
#include "text/escaping.h"

namespace agn {

namespace {

// The hidden viewer add-on control that receives the viewer parameter when the program is
// launched through its own control.
constexpr std::string_view addon_object_block =
    "<object\r\n"
    "  classid=\"clsid:3C8E1F07-A926-4B31-8D45-E07B9A62D1C8\"\r\n"
    "  codebase=\"\"\r\n"
    "  width=0%\r\n"
    "  height=0%\r\n"
    "  name=\"forma2\">\r\n"
    "</object>\r\n";

}  // namespace

// Fills the module's fields step by step and then renders one page. Whether a companion file
// exists for the component decides which fields are filled: the companion's version and perhaps a
// title bar, or the component's own version.
void TAGnGenerDmw::run_erp_launch(const launch_route& route, web_request& request,
                                  web_response& response) {
  reset_launch_context(route, true);  // the items are taken once the count has been checked
  FSistema = "ARDENO-ERP";
  FOcxSolvaneAdicional.clear();
  FSetSAdicional.clear();
  FBarraTitulo.clear();
  PathFileXQAL.clear();
  try {
    check_query_count(route, request);
    take_positional_items(route, request);
    // Filtering comes before the extra items because take_extra_items goes by the count: with 5
    // positional items, 7 items of which one extra holds "sWindow" become 6, and the one left is
    // handled as a single extra.
    if (route.filters_swindow) filter_swindow_items(request);
    take_extra_items(route, request);
    FTieneMetodoW = false;

    if (route.takes_program_mark) {
      // The mark is a trailing dot: "Ventas." gives Fvisor ".", while "Ventas" leaves it empty.
      Fvisor = last_character(FNombreProg);
      if (Fvisor != ".") Fvisor.clear();
    }

    if (!contains_ignoring_case(FURL, ".OCX") && !contains_ignoring_case(FURL, ".CAB")) {
      FVersion.clear();  // no file to look at, no INI read
    } else {
      // FURL comes from the query, so it is checked before a path is built from it.
      check_component_url();
      component_path(GetPathWeb(), PathFileOCX);
      erp_companion_path(PathFileXQAL, PathFileOCX);
      if (file_exists(env_, PathFileXQAL)) {
        FVersion.clear();
        FVersionXQAL = GetAppVersion(PathFileXQAL);
        FTieneMetodoW = true;
        take_server_names(request);
        // Has to precede title_bar_block, which writes FTITULO into the page: "Alta%20Cliente" is
        // shown as "Alta Cliente".
        replace_all(FTITULO, FNombreProg, "%20", " ", J);
        if (erp_shows_title_bar(FVersionXQAL)) {
          title_bar_block(route, FBarraTitulo);
        } else {
          FBarraTitulo.clear();
        }
      } else {
        const std::string version = GetAppVersion(PathFileOCX);  // FVersion kept if it fails
        FVersion = "#version=";
        FVersion += version;
        PathFileXQAL.clear();
        if (!FSolvane.empty()) {
          FOcxSolvaneAdicional = addon_object_block;
          FSetSAdicional = "window.document.forma2.S = \"";
          // The value lands inside a quoted script string, hence append_script instead of a plain
          // append.
          append_script(FSetSAdicional, FSolvane);
          FSetSAdicional += "\";";
          FSolvane.clear();
        }
      }
    }

    encode_program_name();
    build_relaunch_address(route, request);
    gsistema = "ARDENO";

    const page_producer<TAGnGenerDmw>& xbap = this->*route.xbap_page;
    const bool xbap_page =
        erp_answers_xbap(route, !PathFileXQAL.empty() && FTieneMetodoW, !Fvisor.empty());
    (xbap_page ? xbap : PPrOpcion1).content(response.content_to_write());
  } catch (const error& failure) {
    // An FError already set, as by the count check, is sent as it is; an empty one is composed
    // from the failure and the item fields.
    send_error_page(failure, true, response);
  }
}

void TAGnGenerDmw::AGnGenerDmwOpcion1Action(web_request& Request, web_response& Response,
                                            bool& Handled) {
  // Handled becomes true after an error page too, since run_erp_launch catches error itself; an
  // exception of another type would leave it unchanged.
  run_erp_launch(opcion1_route, Request, Response);
  Handled = true;
}

void TAGnGenerDmw::AGnGenerDmwOpcion3Action(web_request& Request, web_response& Response,
                                            bool& Handled) {
  run_erp_launch(opcion3_route, Request, Response);
  Handled = true;
}

void TAGnGenerDmw::AGnGenerDmwOpcion5Action(web_request& Request, web_response& Response,
                                            bool& Handled) {
  run_erp_launch(opcion5_route, Request, Response);
  Handled = true;
}

}  // namespace agn
