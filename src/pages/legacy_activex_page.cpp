// The legacy ActiveX page (producer PPrOpcion): the program's client control, fed the menu
// parameters, the re-launch address and the criteria.
#include <array>

#include "pages/templates.h"
#include "shell/AGnGenerDmwImp.h"
#include "text/escaping.h"

namespace agn {

namespace templates {

namespace {

// The last two lines hold one blank each.
// clang-format off
constexpr std::array<std::string_view, 30> legacy_activex_template = {
    "<HTML>",
    "  <HEAD>",
    "    <SCRIPT LANGUAGE=\"javascript\">",
    "      function load()",
    "      {",
    "        <#MENPARAM>",
    "        <#URL_RUTA>",
    "        <#CRITERIO>",
    "        <#DEBUG>",
    "        window.document.forma1.Activo = 1;",
    "      }",
    "      function unload()",
    "      {",
    "        window.document.forma1.Activo;",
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
    " ",
    " ",
};
// clang-format on

}  // namespace

const std::string& legacy_activex_text() {
  static const std::string text = template_text(legacy_activex_template);
  return text;
}

}  // namespace templates

void TAGnGenerDmw::PPrOpcionHTMLTag(std::string_view TagString, std::string_view,
                                    std::string& ReplaceText) {
  const std::string_view tag = TagString;
  if (activex_script_tag(tag, ReplaceText)) {
    return;
  } else if (tag == "TITLE") {
    ReplaceText += "ARDENO - ";
    append_html(ReplaceText, FPrograma);
  } else if (tag == "SCLASSID") {
    append_html(ReplaceText, FClassId);
  } else if (tag == "ULR") {
    append_html(ReplaceText, FURL);
  } else if (tag == "VERSION") {
    append_html(ReplaceText, FVersion);
  }
}

}  // namespace agn
