// The web module TAGnGenerDmw: route table, page producers, the launch context, the route
// and tag handlers and the site-configuration operations. Declared here once; defined across
// shell/ (dispatch, error and session-close pages), config/ (site configuration), launch/
// (the launchers) and pages/ (templates and tag handlers).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cache/file_looks.h"
#include "cache/file_memo.h"
#include "framework/host_environment.h"
#include "framework/page_producer.h"
#include "framework/web_module.h"
#include "framework/web_request.h"
#include "framework/web_response.h"
#include "shell/ascii_text.h"

namespace agn {

struct launch_route;  // launch/launch_route.h

class TAGnGenerDmw {
 public:
  explicit TAGnGenerDmw(const host_environment& env);
  TAGnGenerDmw(const TAGnGenerDmw&) = delete;
  TAGnGenerDmw& operator=(const TAGnGenerDmw&) = delete;

  // Runs the handler of the request's route; the default route when none matches.
  void dispatch(web_request& request, web_response& response);

  // ASCII text is the same bytes in the host's code page: answers may skip its conversion.
  bool ascii_kept() const { return ascii_kept_; }

  // Route handlers.
  void AGnGenerDmwErrorAction(web_request& Request, web_response& Response, bool& Handled);
  void AGnGenerDmwOpcionAction(web_request& Request, web_response& Response, bool& Handled);
  void AGnGenerDmwOpcion1Action(web_request& Request, web_response& Response, bool& Handled);
  void AGnGenerDmwOpcion2Action(web_request& Request, web_response& Response, bool& Handled);
  void AGnGenerDmwOpcion3Action(web_request& Request, web_response& Response, bool& Handled);
  void AGnGenerDmwOpcion4Action(web_request& Request, web_response& Response, bool& Handled);
  void AGnGenerDmwOpcion5Action(web_request& Request, web_response& Response, bool& Handled);
  void AGnGenerDmwOpcion6Action(web_request& Request, web_response& Response, bool& Handled);
  void AGnGenerDmwCerrarSesionAction(web_request& Request, web_response& Response, bool& Handled);

  // Tag handlers.
  void PPrErrorHTMLTag(std::string_view TagString, std::string_view TagParams,
                       std::string& ReplaceText);
  void PPrOpcionHTMLTag(std::string_view TagString, std::string_view TagParams,
                        std::string& ReplaceText);
  void PPrOpcion1HTMLTag(std::string_view TagString, std::string_view TagParams,
                         std::string& ReplaceText);
  void PPrOpcion2HTMLTag(std::string_view TagString, std::string_view TagParams,
                         std::string& ReplaceText);
  void PPrOpcion3HTMLTag(std::string_view TagString, std::string_view TagParams,
                         std::string& ReplaceText);
  void PPrOpcion4HTMLTag(std::string_view TagString, std::string_view TagParams,
                         std::string& ReplaceText);
  void PPrOpcion5HTMLTag(std::string_view TagString, std::string_view TagParams,
                         std::string& ReplaceText);
  void PPrOpcion6HTMLTag(std::string_view TagString, std::string_view TagParams,
                         std::string& ReplaceText);

  // Page producers, in declaration order.
  page_producer<TAGnGenerDmw> PPrError;
  page_producer<TAGnGenerDmw> PPrOpcion;
  page_producer<TAGnGenerDmw> PPrOpcion1;
  page_producer<TAGnGenerDmw> PPrCerrarSesion;
  page_producer<TAGnGenerDmw> PPrOpcion2;
  page_producer<TAGnGenerDmw> PPrOpcion3;
  page_producer<TAGnGenerDmw> PPrOpcion4;
  page_producer<TAGnGenerDmw> PPrOpcion6;
  page_producer<TAGnGenerDmw> PPrOpcion5;

 private:
  // The launch context: per-request fields, kept by the instance between requests.
  std::string PathFileOCX;
  std::string PathFileXQAL;
  bool FTieneMetodoW = false;
  // Working text of the launch steps and the page handlers, kept for the next request.
  std::string text_scratch_;
  std::string page_scratch_;

 public:
  std::string FError;
  std::string FPrograma;
  std::string FClassId;
  std::string FURL;
  std::string FURL_RUTA;
  std::string FCriterio;
  std::string FParametrosMenu;
  std::string FVersion;
  std::string FServidor;
  std::string FServidorWeb;
  std::string FVersionXQAL;
  std::string FNombreProg;
  std::string FSolvane;
  std::string FSistema;
  std::string FCerrarVentana;
  std::string FLiberarlibreria;
  std::string FOcxSolvaneAdicional;
  std::string FSetSAdicional;
  std::string FPelvorDiscovery;
  std::string FBarraTitulo;
  std::string FTITULO;
  std::string gsistema;
  std::string FFechaXQAL;
  std::string Fvisor;
  std::int16_t J = 0;

 private:
  friend struct TAGnGenerDmw_test_access;

  // Site configuration (config/).
  std::string GetPathWeb();
  std::string GetPathWebPelvor();
  std::string GetVisorWebPelvor();
  std::string GetAppVersion(const std::string& path);
  std::string GetFileDate(const std::string& path);

  // The steps the launch routes share (launch/).
  // items_after_count: the launch takes every positional item once check_query_count has
  // passed, which leaves their fields reset when it fails; they are not reset here.
  void reset_launch_context(const launch_route& route, bool items_after_count = false);
  void check_query_count(const launch_route& route, web_request& request);
  void take_positional_items(const launch_route& route, web_request& request);
  static void filter_swindow_items(web_request& request);
  void take_extra_items(const launch_route& route, web_request& request);
  void check_component_url() const;
  void component_path(const std::string& site_root, std::string& path) const;
  void take_server_names(web_request& request);
  void title_bar_block(const launch_route& route, std::string& block) const;
  void encode_program_name();
  void build_relaunch_address(const launch_route& route, web_request& request);
  void send_error_page(const std::exception& failure, bool keep_error, web_response& response);
  void run_erp_launch(const launch_route& route, web_request& request, web_response& response);
  void run_hr_launch(const launch_route& route, web_request& request, web_response& response);
  void xbap_tag(std::string_view scheme, std::string_view tag, std::string& replace);
  bool activex_script_tag(std::string_view tag, std::string& replace) const;

  // The host's environment, with looks pointing at looks_ while a request is dispatched: within
  // one request each file is looked at once, and every request looks afresh.
  host_environment env_;
  file_looks looks_;
  // What this instance read last of the INI values and the versions, in front of the caches.
  file_memo<1> erp_root_memo_;
  file_memo<1> hr_root_memo_;
  file_memo<1> hr_viewer_memo_;
  file_memo<4> version_memo_;
  // ASCII text is the same in the code page: the launchers write it without converting it.
  const bool ascii_kept_ = env_.ansi && code_page_keeps_ascii(*env_.ansi);
};

}  // namespace agn
