// The legacy launcher (/Opcion): the first-generation menu links. A component whose companion
// exists is sent on to /opcion1 with the same parameters; otherwise the legacy page.
#include "cache/file_looks.h"
#include "framework/errors.h"
#include "launch/launch_route.h"
#include "launch/page_choice.h"
#include "launch/text_rules.h"
#include "shell/AGnGenerDmwImp.h"
#include "shell/ascii_text.h"
#include "text/escaping.h"

namespace agn {

void TAGnGenerDmw::AGnGenerDmwOpcionAction(web_request& Request, web_response& Response,
                                           bool& Handled) {
  reset_launch_context(legacy_route);
  FSistema = "ARDENO-ERP";
  std::string_view forwarded;  // a query item, valid for the request
  try {
    FPrograma = Request.query_item(0);
    FClassId = Request.query_item(1);
    FURL = Request.query_item(2);
    FNombreProg = Request.query_item(3);
    filter_swindow_items(Request);

    const std::size_t n = Request.query_count();
    if (n == 5) {
      const std::string_view fifth = Request.query_item(4);
      if (character_count(fifth) <= 1) {
        FParametrosMenu = fifth;
      } else {
        FCriterio = "CRITERIA=";
        FCriterio += fifth;
        forwarded = fifth;
      }
    } else if (n == 6) {
      FParametrosMenu = Request.query_item(4);
      FCriterio = "CRITERIA=";
      FCriterio += Request.query_item(5);
      forwarded = Request.query_item(5);
    }

    check_component_url();
    component_path(GetPathWeb(), PathFileOCX);
    erp_companion_path(PathFileXQAL, PathFileOCX);
    if (file_exists(env_, PathFileXQAL)) {
      // Built in UTF-8 as the text it is, then sent in the code page's bytes; each field
      // is escaped from its own bytes in the code page. ASCII that the code page keeps as it
      // is needs no conversion.
      const code_page& ansi = *env_.ansi;
      std::string& address = page_scratch_;
      address.clear();
      Request.append_server_variable(address, "URL");
      address += "/opcion1?";
      const auto append_field = [&](std::string_view field) {
        if (ascii_kept_ && is_ascii(field)) {
          append_percent_encoded_bytes(address, field);
          return;
        }
        text_scratch_.clear();
        ansi.narrow_append(text_scratch_, field);
        append_percent_encoded_bytes(address, text_scratch_);
      };
      append_field(FPrograma);
      address += '&';
      append_field(FClassId);
      address += '&';
      append_field(FURL);
      address += '&';
      append_field(FNombreProg);
      address += '&';
      append_field(FParametrosMenu);
      if (!forwarded.empty()) {
        address += '&';
        append_field(forwarded);
      }
      std::string& location = Response.redirect_to_write();
      if (ascii_kept_ && is_ascii(address)) {
        location.swap(address);  // each keeps its memory for the next request
      } else {
        ansi.narrow_append(location, address);
      }
      Handled = true;
      return;
    }

    if (contains_ignoring_case(FURL, ".OCX") || contains_ignoring_case(FURL, ".CAB")) {
      component_path(GetPathWeb(), PathFileOCX);
      const std::string version = GetAppVersion(PathFileOCX);  // FVersion kept if it fails
      FVersion = "#version=";
      FVersion += version;
    } else {
      FVersion.clear();
    }

    encode_program_name();
    build_relaunch_address(legacy_route, Request);
    PPrOpcion.content(Response.content_to_write());
  } catch (const error& failure) {
    send_error_page(failure, false, Response);
  }
  Handled = true;
}

}  // namespace agn
