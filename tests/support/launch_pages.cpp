/*
 * Builds complete HTML launch pages as text, filling fixed markup with the fields of a plain value
 * struct. Each page function lays out its lines in order, branches on a few fields and hands the
 * list to crlf_lines; a load() script then sets properties on the object named forma1, except in
 * the iframe page, which has neither. title_bar makes a fragment rather than a page, and its
 * button needs a page that defines Cerrar(). The functions share only the constants below and keep
 * no state between calls. Spacing, letter case and empty lines are part of the result, so tidying
 * the literals changes the output.
 */
#include "launch_pages.h"

#include "site_fixture.h"
#include "text/escaping.h"

namespace agn::testing {

namespace {

// These strings are initialized at run time, so no page may be built from another source file's
// static initializer, which could run before them. The two literals here join into a single line.
const std::string doctype =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">";
const std::string html_tag = "<html xmlns=\"http://www.w3.org/1999/xhtml\">";
// Eight spaces, the indentation of statements inside load(). Used alone it is a line of blanks,
// not an empty line.
const std::string b8 = "        ";

// One script assignment to a property of forma1: line("params", "x") gives eight spaces, then
// window.document.forma1.params = "x"; with the quotes included. The value is not escaped, so a
// quote or backslash in it must already be written as the script needs it.
std::string line(const std::string& property, const std::string& value) {
  return b8 + "window.document.forma1." + property + " = \"" + value + "\";";
}

}  // namespace

std::string erp_activex_page(const erp_activex_values& v) {
  // An empty men_para leaves a line of eight spaces in place of its assignment, so the lines after
  // it keep their positions. In the same way an empty barra or ocx_adicional still gives a line of
  // four spaces. Activo is set last, once the other properties have their values.
  return crlf_lines({
      doctype,
      html_tag,
      "  <head>",
      "    <meta content=\"IE=8\" http-equiv=\"X-UA-Compatible\">",
      "    <script language=\"javascript\">",
      "      function load()",
      "      {",
      b8 + v.solvane_adicional,
      v.men_para.empty() ? b8 : line("men_para", v.men_para),
      line("parametros", v.parametros),
      line("params", v.params),
      line("servidor", v.servidor),
      line("servidorweb", v.servidorweb),
      line("versionXQAL", v.version_xqal),
      line("S", v.s),
      b8,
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
      "    <title> ARDENO - " + v.title + " </title>",
      "  </head>",
      "",
      "  <body topmargin=\"0\" rightmargin=\"0\" leftmargin=\"0\" bgcolor=\"#c0c0c0\" "
      "language=\"JavaScript\" onload=\"load()\" onunload=\"unload()\">",
      "    " + v.barra,
      "    " + v.ocx_adicional,
      "    <object",
      "      classid=\"clsid:" + v.classid + "\"",
      "       codebase=\"" + v.codebase + "\"",
      "       width=\"100%\"",
      "       height=\"1200\"",
      "       name=\"forma1\"",
      "    </object>",
      "  </body>",
      "</html>",
  });
}

// Unlike the ERP page, the class id is fixed and codebase is always empty. The assignments sit
// inside the script's try, so an error in one skips the rest, cerrar_ventana included, and shows
// the alert.
std::string hr_activex_page(const hr_activex_values& v) {
  // The bytes C3 A1 are the UTF-8 form of the accented a, written as escapes so that the output
  // does not depend on the source file's encoding. The doubled backslashes leave \n in the script
  // for the browser to interpret.
  return crlf_lines({
      "<HTML>",
      "  <HEAD>",
      "    <SCRIPT LANGUAGE=\"javascript\">",
      "      function load()",
      "      {",
      "        try",
      "        {",
      v.men_para.empty() ? b8 : line("men_para", v.men_para),
      line("parametros", v.parametros),
      line("params", v.params),
      line("servidor", v.servidorweb),
      line("servidorweb", v.servidorweb),
      line("VerPelvorDiscovery", v.discovery),
      line("versionXQAL", v.version_xqal),
      line("P", v.p),
      b8,
      b8 + v.cerrar_ventana,
      "        }",
      "         catch(err){",
      "         alert( \"Load: Se produjo un error en la p\xC3\xA1gina:\\n\\n\" + err.message + "
      "\"\\n\");",
      "        }",
      "      }",
      "      function unload()",
      "      {",
      b8 + v.liberar,
      "      }",
      "    </SCRIPT>",
      "  <title> PELVOR - " + v.title + "</title>",
      "  </HEAD>",
      "  <BODY topmargin=0 rightmargin=0 leftmargin=0 bgcolor=\"#C0C0C0\" LANGUAGE=\"JavaScript\" "
      "onLoad=\"load()\" onunload=\"unload()\">",
      "    <OBJECT",
      "      classid=\"clsid:3C8E1F07-A926-4B31-8D45-E07B9A62D1C8\"",
      "      codebase=\"\"",
      "      width=100%",
      "      height=1200%",
      "      name=\"forma1\">",
      "    </OBJECT>",
      "  </BODY>",
      "</HTML>",
  });
}

std::string xbap_page(const xbap_values& v) {
  // The two choices overlap: producer 4 only turns scrolling off, 5 only selects https, 6 does
  // both, and any other value does neither. The scheme chosen here affects the background image
  // alone; the iframe's address is used exactly as given.
  const bool https = v.producer == 5 || v.producer == 6;
  const bool no_scrolling = v.producer == 4 || v.producer == 6;
  // The std::string around the background line is needed because a literal cannot be added to the
  // pointer that the conditional yields. The iframe's src gets no quotes here, so an address
  // containing a space must bring its own.
  return crlf_lines({
      doctype,
      "",
      html_tag,
      "<head>",
      "    <meta content=\"IE=8\" http-equiv=\"X-UA-Compatible\">",
      "    <meta http-equiv=\"Cache-Control\" content =\"no-cache\">",
      "    <meta http-equiv=\"expires\" content=\"0\">",
      "",
      "    <script language=\"javascript\">",
      "        function Cerrar() {",
      "            var ventana = window.self;",
      "            ventana.opener = window.self;",
      "            parent.close();",
      "        }",
      "",
      "    </script>",
      "    <style type=\"text/css\">",
      "        .dvHerramienta {",
      "            color: #FFFFFF;",
      "            font-family: Arial;",
      "            font-weight: bold;",
      "            font-size: 20px;",
      "            font-weight: bold;",
      std::string("            background: url('") + (https ? "https://" : "http://") + v.hostweb +
          "/img/BarraSuperior.png');",
      "        }",
      "",
      "        .colMarc {",
      "            width: 100%;",
      "        }",
      "    </style>",
      "",
      "<title> " + v.title + " </title>",
      "</head>",
      "<body style=\"padding:0;margin:0;\">",
      " " + v.barra,
      " <iframe src=" + v.address,
      no_scrolling ? " width=\"100%\" height=\"1200\" scrolling=\"no\">"
                   : " width=\"100%\" height=\"1200\">",
      "</iframe>",
      "</body>",
      "</html>",
  });
}

std::string legacy_page(const legacy_values& v) {
  // As in the ERP page, an empty men_para becomes a line of blanks. The two single-space lines
  // after the closing tag belong to the page.
  return crlf_lines({
      "<HTML>",
      "  <HEAD>",
      "    <SCRIPT LANGUAGE=\"javascript\">",
      "      function load()",
      "      {",
      v.men_para.empty() ? b8 : line("men_para", v.men_para),
      line("parametros", v.parametros),
      line("params", v.params),
      b8,
      "        window.document.forma1.Activo = 1;",
      "      }",
      "      function unload()",
      "      {",
      "        window.document.forma1.Activo;",
      "      }",
      "    </SCRIPT>",
      "  <title> ARDENO - " + v.title + "</title>",
      "  </HEAD>",
      "  <BODY topmargin=0 rightmargin=0 leftmargin=0 bgcolor=\"#C0C0C0\" LANGUAGE=\"JavaScript\" "
      "onLoad=\"load()\" onunload=\"unload()\">",
      "    <OBJECT",
      "      classid=\"clsid:" + v.classid + "\"",
      "      codebase=\"" + v.codebase + "\"",
      "      width=100%",
      "      height=1200%",
      "      name=\"forma1\">",
      "    </OBJECT>",
      "  </BODY>",
      "</HTML>",
      " ",
      " ",
  });
}

// Only the error text is escaped; the heading goes in as it stands and may carry markup. It is
// copied to a std::string first so that it can be joined to the literals.
std::string error_page(std::string_view heading, std::string_view error) {
  return crlf_lines({"<HTML>", "<H2> " + std::string(heading) + " </H2><p>",
                     "Error Web Server: " + escape_html(error), "<HR><center><P>", "</OBJECT>",
                     "</HTML>", ""});
}

std::string title_bar(const std::string& title, const std::string& scheme,
                      const std::string& servidorweb, bool erp) {
  return crlf_lines({
      "    <div id=\"dvHerramientas\" class=\"dvHerramienta\">",
      "      <table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" style=\"width: 100%;\">",
      "        <tr>",
      "          <td",
      "            style=\"padding:5px 5px 5px 5px; width: 100%\">" + title,
      "          </td>",
      "          <td",
      "            style=\"padding:3px 5px 5px 5px; width: 100px\">",
      "            <input id=\"Regresar\" type=\"image\" src=\"" + scheme + servidorweb +
          (erp ? "/ardeno" : "") +
          "/img/arrow_left_dw.png\" value=\"Regresar\" onclick=\"Cerrar()\" />",
      "          </td>",
      "        </tr>",
      "      </table>",
      "    </div>",
  });
}

}  // namespace agn::testing
