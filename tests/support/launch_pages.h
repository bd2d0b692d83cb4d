// The launch pages as they must come out, built in the tests from the stored lines of each
// template with the values a request should put in them.
#pragma once

#include <string>
#include <string_view>

namespace agn::testing {

struct erp_activex_values {
  std::string solvane_adicional;  // line 8 after its blanks
  std::string men_para;           // empty: line 9 holds only its blanks
  std::string parametros;
  std::string params = "Valor no asignado";
  std::string servidor;
  std::string servidorweb;
  std::string version_xqal;
  std::string s;
  std::string title;  // after "ARDENO - "
  std::string barra;
  std::string ocx_adicional;
  std::string classid;
  std::string codebase;
};
std::string erp_activex_page(const erp_activex_values& v);

struct hr_activex_values {
  std::string men_para;
  std::string parametros;
  std::string params = "Valor no asignado";
  std::string servidorweb;
  std::string discovery;
  std::string version_xqal;
  std::string p;
  std::string cerrar_ventana;
  std::string liberar;
  std::string title;
};
std::string hr_activex_page(const hr_activex_values& v);

struct xbap_values {
  int producer = 3;
  std::string hostweb;  // line 24 between the scheme and "/img"
  std::string title;    // whole title text
  std::string barra;
  std::string address;  // with its double quotes
};
std::string xbap_page(const xbap_values& v);

struct legacy_values {
  std::string men_para;
  std::string parametros;
  std::string params = "Valor no asignado";
  std::string title;
  std::string classid;
  std::string codebase;
};
std::string legacy_page(const legacy_values& v);

// The error page with its heading and error text as the page writes them.
std::string error_page(std::string_view heading, std::string_view error);

// The 13-line title-bar block.
std::string title_bar(const std::string& title, const std::string& scheme,
                      const std::string& servidorweb, bool erp);

}  // namespace agn::testing
