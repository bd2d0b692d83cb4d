// The XBAP pages (producers PPrOpcion3 to PPrOpcion6): the title bar above an inline frame
// that loads the viewer with the launch packed into its query. One design for both suites,
// chosen by gsistema; the four templates differ only in the scheme of the style block's
// image (line 24) and in the frame's scrolling (line 37).
#include <array>
#include <string>

#include "pages/templates.h"
#include "shell/AGnGenerDmwImp.h"
#include "text/escaping.h"

namespace agn {

namespace templates {

namespace {

using xbap_template = std::array<std::string_view, 40>;

// Indexes count from 0, hence one less than the line number. Adding or removing a template line
// above either of them means changing these constants too, or variant() would overwrite the wrong
// line.
constexpr std::size_t image_line = 23;  // line 24
constexpr std::size_t frame_line = 36;  // line 37

// clang-format off
constexpr xbap_template xbap_http_template = {
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">",
    "",
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">",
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
    "            background: url('http://<#HOSTWEB>/img/BarraSuperior.png');",
    "        }",
    "",
    "        .colMarc {",
    "            width: 100%;",
    "        }",
    "    </style>",
    "",
    "<title> <#TITLE> </title>",
    "</head>",
    "<body style=\"padding:0;margin:0;\">",
    " <#BARRATITULO>",
    " <iframe src=<#APLICACIONXBAP>",
    " width=\"100%\" height=\"1200\">",
    "</iframe>",
    "</body>",
    "</html>",
};

// Takes the place of the whole line, so it has to repeat the HOSTWEB tag and the indentation; only
// the scheme differs.
constexpr std::string_view https_image_line =
    "            background: url('https://<#HOSTWEB>/img/BarraSuperior.png');";
// This line also closes the iframe's start tag, which the line before it opens with src, so the
// final ">" has to stay.
constexpr std::string_view no_scrolling_frame_line =
    " width=\"100%\" height=\"1200\" scrolling=\"no\">";
// clang-format on

constexpr xbap_template variant(bool https, bool no_scrolling) {
  // Works on a copy, leaving the base template as it is for the next variant; being constexpr, the
  // four results are made at compile time.
  xbap_template lines = xbap_http_template;
  if (https) lines[image_line] = https_image_line;
  if (no_scrolling) lines[frame_line] = no_scrolling_frame_line;
  return lines;
}

// Producers 3 and 4 use http, 5 and 6 https; 4 and 6 switch the frame's scrolling off. The scheme
// chosen here reaches only the style block's image. The frame's address gets its scheme from the
// tag handler of the same number, so the two have to be kept in step.
constexpr xbap_template xbap3 = variant(false, false);
constexpr xbap_template xbap4 = variant(false, true);
constexpr xbap_template xbap5 = variant(true, false);
constexpr xbap_template xbap6 = variant(true, true);

}  // namespace

const std::string& xbap_text(int producer_number) {
  // The order is the producer number less 3; all four texts are joined on the first call.
  static const std::array<std::string, 4> texts = {template_text(xbap3), template_text(xbap4),
                                                   template_text(xbap5), template_text(xbap6)};
  // Producer 3 gives index 0 and producer 6 index 3. A number outside that range, such as 7 with
  // index 4, falls back to the text of producer 3 instead of reading past the array.
  const int i = producer_number - 3;
  return texts[(i >= 0 && i < 4) ? i : 0];
}

}  // namespace templates

// The tag handler shared by the four XBAP producers; scheme is "http://" or "https://".
void TAGnGenerDmw::xbap_tag(std::string_view scheme, std::string_view tag, std::string& replace) {
  const bool erp = gsistema == "ARDENO";
  const bool hr = gsistema == "PELVOR";
  // The comparison is exact, letter case included. With any other system name no tag is replaced,
  // and the page goes out without title, bar or frame address.
  if (!erp && !hr) return;
  if (tag == "TITLE") {
    replace += erp ? "ARDENO ERP - " : "PELVOR HR - ";
    append_html(replace, FPrograma);
  } else if (tag == "BARRATITULO") {
    replace += FBarraTitulo;
  } else if (tag == "HOSTWEB") {
    // The host lands inside url('...') in the style block, so it is escaped for CSS and not for
    // HTML as in the frame's address.
    append_css(replace, FServidorWeb);
    if (erp) replace += "/ardeno/";
  } else if (tag == "APLICACIONXBAP") {
    // The template writes src= without quotes, so the handler supplies both, this one and the one
    // after the branches. The values between them go through HTML escaping or lose their double
    // quotes, so that none ends the attribute early.
    replace += '"';
    replace += scheme;
    append_html(replace, FServidorWeb);
    if (erp) {
      // The ERP viewer's list goes out without any double quote.
      const std::string_view values[] = {
          FServidor,    FServidorWeb, FCriterio, FURL_RUTA, FParametrosMenu,
          FVersionXQAL, "TCP",        "",        "",        "",
          "",           "",           ""};
      replace += "/ardenocgi/SolvaneViewer.xbap?Ardeno;";
      append_html_joined_unquoted(replace, values);
    } else {
      // A member string reused between calls to save allocations. It still holds earlier text,
      // hence the clear, and its content lasts only until the next user of the buffer.
      std::string& list = page_scratch_;
      list.clear();
      // The six fields are joined first and the finished list is escaped once as a whole, so the
      // delimiters go through the HTML escaping along with the values.
      append_delimited(list, {FSolvane, FVersionXQAL, FFechaXQAL, FURL, FPrograma, FServidorWeb});
      replace += "/cgi/SolvaneViewer.xbap?Pelvor;";
      append_html(replace, list);
    }
    replace += '"';
  }
}

// The four handlers differ only in the scheme they pass, which has to match the variant of the
// template bound to the same producer.
void TAGnGenerDmw::PPrOpcion3HTMLTag(std::string_view TagString, std::string_view,
                                     std::string& ReplaceText) {
  xbap_tag("http://", TagString, ReplaceText);
}
void TAGnGenerDmw::PPrOpcion4HTMLTag(std::string_view TagString, std::string_view,
                                     std::string& ReplaceText) {
  xbap_tag("http://", TagString, ReplaceText);
}
// From here the frame is loaded over https, as is the image in templates 5 and 6; a plain http
// frame inside an https page would be blocked by browsers as mixed content.
void TAGnGenerDmw::PPrOpcion5HTMLTag(std::string_view TagString, std::string_view,
                                     std::string& ReplaceText) {
  xbap_tag("https://", TagString, ReplaceText);
}
void TAGnGenerDmw::PPrOpcion6HTMLTag(std::string_view TagString, std::string_view,
                                     std::string& ReplaceText) {
  xbap_tag("https://", TagString, ReplaceText);
}

}  // namespace agn
