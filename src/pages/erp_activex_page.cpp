// The ERP ActiveX page (producer PPrOpcion1): embeds the program's client control, or the
// viewer add-on control when the launcher found the companion file.
#include <array>

#include "pages/templates.h"
#include "pages/viewer_controls.h"
#include "shell/AGnGenerDmwImp.h"
#include "text/escaping.h"

namespace agn {

namespace templates {

namespace {

// Line 1 and 2: the XHTML 1.0 Transitional declaration and namespace. Line 56 has no ">" of
// its own: the object's start tag goes out as stored.
// clang-format off
constexpr std::array<std::string_view, 59> erp_activex_template = {
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">",
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">",
    "  <head>",
    "    <meta content=\"IE=8\" http-equiv=\"X-UA-Compatible\">",
    "    <script language=\"javascript\">",
    "      function load()",
    "      {",
    "        <#SOLVANEADCIONAL>",
    "        <#MENPARAM>",
    "        <#URL_RUTA>",
    "        <#CRITERIO>",
    "        <#SERVIDOR>",
    "        <#SERVIDORWEB>",
    "        <#VERSIONXQAL>",
    "        <#SOLVANE>",
    "        <#DEBUG>",
    "        window.document.forma1.Activo = 1;",
    "      }",
    "",
    "      function unload()",
    "      {",
    "        window.document.forma1.Inactivo = 1;",
    "      }",
    "",
    "      function Cerrar() ",
    "      {",
    "        window.open('', '_self', '');",
    "        window.close();",
    "      }",
    "",
    "    </script>",
    "\t",
    "    <style type=\"text/css\">",
    "      .dvHerramienta ",
    "      {",
    "        color: #FFFFFF;",
    "        font-family: Arial;",
    "        font-weight: bold;",
    "        font-size: 20px;",
    "        font-weight: bold;",
    "        background: url('/Ardeno/img/BarraSuperior.png');",
    "      }",
    "    </style>",
    "\t",
    "    <title> <#TITLE> </title>",
    "  </head>",
    "",
    "  <body topmargin=\"0\" rightmargin=\"0\" leftmargin=\"0\" bgcolor=\"#c0c0c0\" language=\"JavaScript\" onload=\"load()\" onunload=\"unload()\">",
    "    <#BARRATITULO>",
    "    <#OCXSOLVANEADICIONAL>",
    "    <object",
    "      classid=\"clsid:<#SCLASSID>\"",
    "       codebase=\"<#ULR><#VERSION>\"",
    "       width=\"100%\"",
    "       height=\"1200\"",
    "       name=\"forma1\"",
    "    </object>",
    "  </body>",
    "</html>",
};
// clang-format on

}  // namespace

// Joined on the first call and kept until the program ends, so the producer can be handed a
// reference; later calls return the same string.
const std::string& erp_activex_text() {
  static const std::string text = template_text(erp_activex_template);
  return text;
}

}  // namespace templates

// Answers one template tag per call from the fields of the current launch, which must be filled
// before the page is produced. A tag that no branch knows leaves ReplaceText as it came.
void TAGnGenerDmw::PPrOpcion1HTMLTag(std::string_view TagString, std::string_view,
                                     std::string& ReplaceText) {
  const std::string_view tag = TagString;
  if (tag == "SOLVANEADCIONAL") {
    // Copied as it stands, with no escaping here: the field has to hold finished script lines,
    // since the tag sits inside load().
    ReplaceText = FSetSAdicional;
  } else if (activex_script_tag(tag, ReplaceText)) {
    return;
  } else if (tag == "SERVIDOR") {
    // Here servidor and servidorweb come from two different fields, whereas the HR page fills both
    // from FServidorWeb.
    append_script_line(ReplaceText, "servidor", FServidor);
  } else if (tag == "SERVIDORWEB") {
    append_script_line(ReplaceText, "servidorweb", FServidorWeb);
  } else if (tag == "VERSIONXQAL") {
    append_script_line(ReplaceText, "versionXQAL", FVersionXQAL);
  } else if (tag == "SOLVANE") {
    // The property is named S on this page and P on the HR page, so this branch cannot move into
    // the shared handler as it is.
    append_script_line(ReplaceText, "S", FSolvane);
  } else if (tag == "TITLE") {
    ReplaceText += "ARDENO - ";
    append_html(ReplaceText, FPrograma);
  } else if (tag == "BARRATITULO") {
    // Markup for the page body, inserted unescaped like the add-on object below; escaping it would
    // show the tags as text.
    ReplaceText = FBarraTitulo;
  } else if (tag == "OCXSOLVANEADICIONAL") {
    ReplaceText = FOcxSolvaneAdicional;
  } else if (tag == "SCLASSID") {
    // An empty PathFileXQAL selects the program's own control, any other value the viewer add-on.
    // The ULR branch makes the same test, and the two must agree, or one control's class id would
    // go out with the other's download address.
    if (PathFileXQAL.empty()) {
      append_html(ReplaceText, FClassId);
    } else {
      ReplaceText += viewer_addon_class_id;
    }
  } else if (tag == "ULR") {
    // The template writes codebase as ULR directly followed by VERSION, with nothing between them.
    // With the viewer add-on the address stays empty and the attribute holds FVersion alone.
    if (PathFileXQAL.empty()) append_html(ReplaceText, FURL);
  } else if (tag == "VERSION") {
    append_html(ReplaceText, FVersion);
  }
}

}  // namespace agn
