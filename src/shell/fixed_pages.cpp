// The error page and the session-close page: the default route, the session-close route and
// the failure answer of every launch handler.
#include <array>

#include "framework/page_producer.h"
#include "shell/AGnGenerDmwImp.h"
#include "shell/fixed_pages.h"
#include "text/escaping.h"

namespace agn {

namespace templates {

namespace {

// clang-format off
constexpr std::array<std::string_view, 7> error_template = {
    "<HTML>",
    "<H2> <#SISTEMA> </H2><p>",
    "Error Web Server: <#ERROR>",
    "<HR><center><P>",
    "</OBJECT>",
    "</HTML>",
    "",
};

// The body's onLoad runs load(), which calls CerrarSesionMenu on window.document.forma1, so the
// OBJECT's name and the name in the script must stay the same. No line holds a <# tag, so this
// page needs no tag values.
constexpr std::array<std::string_view, 24> session_close_template = {
    "<HTML>",
    "  <HEAD>",
    "    <SCRIPT LANGUAGE=\"javascript\">",
    "      function load()",
    "      {",
    "        window.document.forma1.CerrarSesionMenu();",
    "      }",
    "    </SCRIPT>",
    "  <title>Cerrar sesion</title>",
    "  </HEAD>",
    "  ",
    "  <BODY topmargin=0 rightmargin=0 leftmargin=0 bgcolor=\"#C0C0C0\" LANGUAGE=\"JavaScript\" onLoad=\"load()\">",
    "    <font face=\"Arial\" color=\"000080\">",
    "        <p><br/>Su sesi\u00f3n ha finalizado correctamente.</p>",
    "    </font>",
    "    <OBJECT",
    "      classid=\"clsid:6F2B9D40-83C1-4E57-9A0D-52C7E18B3F64\"",
    "      codebase=\"\"",
    "      width=0%",
    "      height=0%",
    "      name=\"forma1\">",
    "    </OBJECT>",
    "  </BODY>",
    "</HTML>",
};
// clang-format on

}  // namespace

// The text is built on the first call, once even when several threads arrive together, and later
// calls return a reference to the same string.
const std::string& error_text() {
  static const std::string text = template_text(error_template);
  return text;
}
const std::string& session_close_text() {
  static const std::string text = template_text(session_close_template);
  return text;
}

}  // namespace templates

void TAGnGenerDmw::AGnGenerDmwErrorAction(web_request&, web_response& Response, bool& Handled) {
  // A module instance is pooled and its fields outlast a request, so both are emptied before the
  // producer runs; otherwise this page could show texts left by an earlier request.
  FSistema.clear();
  FError.clear();
  PPrError.content(Response.content_to_write());
  Handled = true;
}

void TAGnGenerDmw::AGnGenerDmwCerrarSesionAction(web_request&, web_response& Response,
                                                 bool& Handled) {
  PPrCerrarSesion.content(Response.content_to_write());
  Handled = true;
}

void TAGnGenerDmw::PPrErrorHTMLTag(std::string_view TagString, std::string_view,
                                   std::string& ReplaceText) {
  // Names compare exactly, case included, and an unknown tag leaves ReplaceText as it came. Values
  // are appended as markup text, so an FError of a<b reaches the page as a&lt;b.
  if (TagString == "SISTEMA") {
    append_html(ReplaceText, FSistema);
  } else if (TagString == "ERROR") {
    append_html(ReplaceText, FError);
  }
}

}  // namespace agn
