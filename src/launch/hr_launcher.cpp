// The HR launcher: /Opcion2, /Opcion4 and /Opcion6 run one procedure and differ only in
// their row of the route table.
#include "cache/file_looks.h"
#include "config/site_config.h"
#include "framework/errors.h"
#include "launch/launch_route.h"
#include "launch/page_choice.h"
#include "shell/AGnGenerDmwImp.h"

namespace agn {

void TAGnGenerDmw::run_hr_launch(const launch_route& route, web_request& request,
                                 web_response& response) {
  reset_launch_context(route, true);  // the items are taken once the count has been checked
  FSistema = "PELVOR";
  FCerrarVentana.clear();
  FLiberarlibreria.clear();
  FFechaXQAL.clear();
  FPelvorDiscovery.clear();
  try {
    check_query_count(route, request);
    take_positional_items(route, request);
    if (route.filters_swindow) filter_swindow_items(request);
    take_extra_items(route, request);

    check_component_url();
    component_path(GetPathWebPelvor(), PathFileOCX);
    take_server_names(request);

    PathFileXQAL = PathFileOCX;
    PathFileXQAL += hr_companion_first;
    const std::string_view companion = hr_companion_suffix(file_exists(env_, PathFileXQAL));
    if (companion == hr_companion_first) {
      FVersion.clear();
      FVersionXQAL = GetAppVersion(PathFileXQAL);
      FFechaXQAL = GetFileDate(PathFileXQAL);
      text_scratch_.assign(GetPathWebPelvor());
      text_scratch_ += hr_discovery_file;
      FPelvorDiscovery = GetAppVersion(text_scratch_);
      FURL += companion;
      FLiberarlibreria = "window.document.forma1.LiberarP = 1;";
    } else {
      FVersion.clear();
      PathFileXQAL = PathFileOCX;
      PathFileXQAL += companion;
      FVersionXQAL = GetAppVersion(PathFileXQAL);
      FURL += companion;
      FCerrarVentana = "window.open('', '_self',''); window.close();";
    }

    FTITULO = FNombreProg;
    encode_program_name();
    title_bar_block(route, FBarraTitulo);
    build_relaunch_address(route, request);
    gsistema = "PELVOR";
    if (route.fixed_wpf_viewer) {
      Fvisor = hr_xbap_viewer;
    } else {
      Fvisor = GetVisorWebPelvor();
    }

    const page_producer<TAGnGenerDmw>& page =
        hr_answers_xbap(Fvisor) ? this->*route.xbap_page : PPrOpcion2;
    page.content(response.content_to_write());
  } catch (const error& failure) {
    send_error_page(failure, true, response);
  }
}

void TAGnGenerDmw::AGnGenerDmwOpcion2Action(web_request& Request, web_response& Response,
                                            bool& Handled) {
  run_hr_launch(opcion2_route, Request, Response);
  Handled = true;
}

void TAGnGenerDmw::AGnGenerDmwOpcion4Action(web_request& Request, web_response& Response,
                                            bool& Handled) {
  run_hr_launch(opcion4_route, Request, Response);
  Handled = true;
}

void TAGnGenerDmw::AGnGenerDmwOpcion6Action(web_request& Request, web_response& Response,
                                            bool& Handled) {
  run_hr_launch(opcion6_route, Request, Response);
  Handled = true;
}

}  // namespace agn
