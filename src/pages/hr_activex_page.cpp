// The HR ActiveX page (producer PPrOpcion2): the viewer add-on control, fed inside one try
// block whose catch shows the error in a message box.
#include <array>

#include "pages/templates.h"
#include "pages/viewer_controls.h"
#include "shell/AGnGenerDmwImp.h"
#include "text/escaping.h"

namespace agn {

namespace templates {

namespace {

// Line 20's "\n" are the two characters backslash and n, as the browser's script reads them.
// clang-format off
constexpr std::array<std::string_view, 39> hr_activex_template = {
    "<HTML>",
    "  <HEAD>",
    "    <SCRIPT LANGUAGE=\"javascript\">",
    "      function load()",
    "      {",
    "        try",
    "        {",
    "        <#MENPARAM>",
    "        <#URL_RUTA>",
    "        <#CRITERIO>",
    "        <#SERVIDOR>",
    "        <#SERVIDORWEB>",
    "        <#PELVORDISCOVERY>",
    "        <#VERSIONXQAL>",
    "        <#SOLVANE>",
    "        <#DEBUG>",
    "        <#CERRARVENTANA>",
    "        }",
    "         catch(err){",
    "         alert( \"Load: Se produjo un error en la p\u00e1gina:\\n\\n\" + err.message + \"\\n\");",
    "        }",
    "      }",
    "      function unload()",
    "      {",
    "        <#LIBERARDLL>",
    "      }",
    "    </SCRIPT>",
    "  <title> <#TITLE></title>",
    "  </HEAD>",
    "  <BODY topmargin=0 rightmargin=0 leftmargin=0 bgcolor=\"#C0C0C0\" LANGUAGE=\"JavaScript\" onLoad=\"load()\" onunload=\"unload()\">",
    "    <OBJECT",
    "      classid=\"clsid:<#SCLASSID>\"",
    "      codebase=\"<#ULR><#VERSION>\"",
    "      width=100%",
    "      height=1200%",
    "      name=\"forma1\">",
    "    </OBJECT>",
    "  </BODY>",
    "</HTML>",
};
// clang-format on

}  // namespace

const std::string& hr_activex_text() {
  static const std::string text = template_text(hr_activex_template);
  return text;
}

}  // namespace templates

void TAGnGenerDmw::PPrOpcion2HTMLTag(std::string_view TagString, std::string_view,
                                     std::string& ReplaceText) {
  const std::string_view tag = TagString;
  if (activex_script_tag(tag, ReplaceText)) {
    return;
  } else if (tag == "SERVIDOR") {
    // The HR control takes the host with its port here too.
    append_script_line(ReplaceText, "servidor", FServidorWeb);
  } else if (tag == "SERVIDORWEB") {
    append_script_line(ReplaceText, "servidorweb", FServidorWeb);
  } else if (tag == "PELVORDISCOVERY") {
    append_script_line(ReplaceText, "VerPelvorDiscovery", FPelvorDiscovery);
  } else if (tag == "VERSIONXQAL") {
    append_script_line(ReplaceText, "versionXQAL", FVersionXQAL);
  } else if (tag == "SOLVANE") {
    append_script_line(ReplaceText, "P", FSolvane);
  } else if (tag == "CERRARVENTANA") {
    ReplaceText = FCerrarVentana;
  } else if (tag == "LIBERARDLL") {
    ReplaceText = FLiberarlibreria;
  } else if (tag == "TITLE") {
    ReplaceText += "PELVOR - ";
    append_html(ReplaceText, FPrograma);
  } else if (tag == "SCLASSID") {
    ReplaceText = viewer_addon_class_id;
  } else if (tag == "ULR") {
    ReplaceText.clear();
  } else if (tag == "VERSION") {
    append_html(ReplaceText, FVersion);
  }
}

}  // namespace agn
