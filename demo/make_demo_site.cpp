// Lays out the demo site: drive C: with the two INI files (one folder per HR viewer type),
// drive D: with the ERP and HR site roots and their version-carrying files, and for each of
// the two instances an index page that links to a sample launch of every page kind. The
// site's images, the viewer stand-in and the page that explains an ActiveX launch
// (activex.html) are plain files kept in demo/www/.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pe_writer.h"

namespace {

using agn::file_version;
using agn::testing::make_versioned_pe;
using agn::testing::write_file;

// What a sample's link leads to beside its page kind.
enum class shown {
  plainly,  // the page as it is
  https,    // the page over HTTPS (an https route: its images and frame name https addresses)
  activex,  // a page built round an ActiveX control: opened inside activex.html, which says
            // that a current browser cannot run the control and shows the page's source
  https_activex,
};

struct sample {
  std::string_view section;
  std::string_view title;
  bool wpf_server;  // served by the instance whose HR viewer type is "wpf"
  std::string_view path_and_query;
  shown how = shown::plainly;
};

// clang-format off
constexpr sample samples[] = {
    {"ERP", "ActiveX page: the program's own control with its version (/Opcion1)", false,
     "/Opcion1?Contabilidad&0B6E2C51-7A3D-4F89-B1C2-3D4E5F607182&/ardeno/bin/Contab.ocx&Contabilidad+General&EMP=01", shown::activex},
    {"ERP", "ActiveX page with the hidden viewer add-on fed a viewer parameter (/Opcion1, S=)", false,
     "/Opcion1?Contabilidad&0B6E2C51-7A3D-4F89-B1C2-3D4E5F607182&/ardeno/bin/Contab.ocx&Contabilidad&EMP=01&S=Informe1", shown::activex},
    {"ERP", "ActiveX page with the viewer control and the title bar: companion present, name without \".\" (/Opcion1)", false,
     "/Opcion1?N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina+Mensual&EMP=01", shown::activex},
    {"ERP", "XBAP page, http: companion present, name ending in \".\" (/Opcion1)", false,
     "/Opcion1?N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina+Mensual.&EMP=01"},
    {"ERP", "XBAP page, http, with criteria and a viewer parameter (/Opcion3)", false,
     "/Opcion3?N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina&EMP=01&A%D1O=2026&S=abc"},
    {"ERP", "XBAP page, https (/Opcion5)", false,
     "/Opcion5?N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina&EMP=01", shown::https},
    {"ERP", "XBAP page without title bar: companion version 14.0.0.x (/Opcion3)", false,
     "/Opcion3?Antiguo&1C2D3E4F-5061-4728-93A4-B5C6D7E8F901&/ardeno/bin/Viejo.ocx&Antiguo&EMP=01"},
    {"ERP", "Cabinet component, its own companion (/Opcion3)", false,
     "/Opcion3?Informes&2D3E4F50-6172-4839-A4B5-C6D7E8F90A1B&/ardeno/bin/Informes.cab&Informes&EMP=01"},
    {"ERP", "Component that is no control file: no file looked at (/Opcion1)", false,
     "/Opcion1?Utilidad&3E4F5061-7283-494A-B5C6-D7E8F90A1B2C&/ardeno/prog/app.exe&Utilidad&EMP=01", shown::activex},
    {"ERP", "Error page: too few items (/Opcion1)", false,
     "/Opcion1?a&b+c&d&e"},
    {"ERP", "Error page: missing component file (/Opcion1)", false,
     "/Opcion1?Falta&C&/ardeno/bin/NoExiste.ocx&Falta&EMP=01"},
    {"ERP", "Error page: a component URL that leaves the site root is refused (/Opcion1)", false,
     "/Opcion1?Fuera&C&/../../../etc/passwd.ocx&Fuera&EMP=01"},
    {"HR", "HR ActiveX page with the .xqpl companion (/Opcion2, viewer type activex)", false,
     "/Opcion2?N%F3mina+RH&/nomina/bin/Nomina&N%F3mina+Mensual&EMP=01&P=abc", shown::activex},
    {"HR", "HR ActiveX page with the .xqpe companion (/Opcion2)", false,
     "/Opcion2?Personal&/personal/bin/Personal&Personal&EMP=01&CRIT=1", shown::activex},
    {"HR", "HR ActiveX page, https route (/Opcion6, viewer type activex)", false,
     "/Opcion6?N%F3mina+RH&/nomina/bin/Nomina&N%F3mina&EMP=01", shown::https_activex},
    {"HR", "HR XBAP page, http: always on /Opcion4", false,
     "/Opcion4?N%F3mina+RH&/nomina/bin/Nomina&N%F3mina+Mensual&EMP=01&P=abc"},
    {"HR", "HR XBAP page, http, by the viewer type wpf (/Opcion2)", true,
     "/Opcion2?N%F3mina+RH&/nomina/bin/Nomina&N%F3mina+Mensual&EMP=01"},
    {"HR", "HR XBAP page, https, by the viewer type wpf (/Opcion6)", true,
     "/Opcion6?Personal&/personal/bin/Personal&Personal&EMP=01", shown::https},
    {"HR", "Error page: too few items (/Opcion2)", false,
     "/Opcion2?a&b&c"},
    {"Legacy", "Legacy ActiveX page (/Opcion)", false,
     "/Opcion?Contabilidad&0B6E2C51-7A3D-4F89-B1C2-3D4E5F607182&/ardeno/bin/Contab.ocx&Contabilidad+General&1", shown::activex},
    {"Legacy", "Legacy link of a program with a companion: redirected to /opcion1", false,
     "/Opcion?N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina+Mensual.&EMP%3D01"},
    {"Legacy", "Error page: list index (/Opcion with three items)", false,
     "/Opcion?a&b&c"},
    {"Session", "Session-close page (/CerrarSesion)", false, "/CerrarSesion", shown::activex},
    {"Session", "Error page of every other path (/Otra)", false, "/Otra?x=1"},
};
// clang-format on

std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Works on the input one character at a time and never rereads its output, so the ampersand
    // that starts an entity is not escaped again. The single quote passes unchanged, so an
    // attribute holding the result must be in double quotes, as in index_page.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Every byte but the unreserved ones as %XX: a launch address as one query value.
std::string query_value(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

// Where the samples of one index lead: this instance's and the other's addresses, over HTTP
// and over HTTPS (empty when the site is laid out without HTTPS: its https samples are then
// listed without a link).
struct addresses {
  std::string own;
  std::string other;
  std::string own_https;
  std::string other_https;
};

// The index page of one instance: its own samples as links on itself, the other instance's
// as links to the other's address, so that every link answers the page its title names; the
// https samples on the instances' HTTPS addresses, and each ActiveX sample inside
// /demo/activex.html, which says why the control's area stays grey and shows the page's source.
std::string index_page(const std::string& out, const std::string& mount, bool wpf_instance,
                       const addresses& at) {
  const std::string own_type = wpf_instance ? "wpf" : "activex";
  const std::string other_type = wpf_instance ? "activex" : "wpf";
  const bool https = !at.own_https.empty() && !at.other_https.empty();
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>AGnGener demo</title>\n<style>\n"
      "body{font-family:Arial,sans-serif;margin:2em;background:#f4f4f4;color:#222}\n"
      "h1{color:#000080}h2{border-bottom:1px solid #999;margin-top:1.5em}\n"
      "li{margin:.3em 0}code{color:#555;font-size:.85em}.note{color:#6a4a00;font-size:.9em}\n"
      "</style>\n</head>\n<body>\n"
      "<h1>AGnGener: launch pages of the demo site</h1>\n"
      "<p>Each link opens one launch as the suites' menu would. The demo serves two instances: "
      "this one, whose HR viewer type is <code>" +
      own_type + "</code>, and one at <code>" + html_escape(at.other) +
      "</code> whose HR viewer type is <code>" + other_type + "</code>.</p>\n";
  if (https) {
    page += "<p>The https samples are served on this instance's HTTPS address <code>" +
            html_escape(at.own_https) + "</code> (the other's: <code>" +
            html_escape(at.other_https) +
            "</code>) with a certificate that the demo made and signed itself when it started: "
            "the browser warns once for each address; accept the warning to see the page.</p>\n";
  } else {
    page +=
        "<p>The https samples are not offered as links: this site was laid out without HTTPS "
        "addresses.</p>\n";
  }
  page +=
      "<p class=\"note\">A current browser cannot run an ActiveX control: on the pages built "
      "round one (marked ActiveX below) the control's area stays grey. Their links open the page "
      "under a note, with the page's source as generated. Any launch's page as text: <code>"
      "agngener render --drive C=" +
      html_escape(out) + (wpf_instance ? "/c-wpf" : "/c") + " --drive D=" + html_escape(out) +
      "/d 'URL'</code> (with the program of the demo's build folder, in the folder where the "
      "demo was started).</p>\n";
  std::string_view section;
  for (const sample& s : samples) {
    const bool over_https = s.how == shown::https || s.how == shown::https_activex;
    if (s.section != section) {
      if (!section.empty()) page += "</ul>\n";
      section = s.section;
      page += "<h2>" + std::string(section) + "</h2>\n<ul>\n";
    }
    const bool own = s.wpf_server == wpf_instance;
    const std::string base =
        over_https ? (own ? at.own_https : at.other_https) : (own ? std::string() : at.other);
    const std::string launch = mount + std::string(s.path_and_query);
    const bool activex = s.how == shown::activex || s.how == shown::https_activex;
    const std::string href =
        activex ? base + "/demo/activex.html?page=" + query_value(launch) : base + launch;
    const bool offered = !over_https || https;
    if (!offered) {
      page += "<li>" + html_escape(s.title) +
              " <span class=\"note\">(not offered: no HTTPS here)</span>";
    } else {
      page += "<li><a href=\"" + html_escape(href) + "\">" + html_escape(s.title) + "</a>";
    }
    if (activex && offered) {
      page +=
          " <span class=\"note\">(ActiveX: a current browser cannot run the control; the link "
          "shows the page under a note, with its source)</span>";
    }
    page += "<br><code>" + html_escape(s.path_and_query) + "</code></li>\n";
  }
  page += "</ul>\n</body>\n</html>\n";
  return page;
}

// Writes a small file that carries the given version. The second version is the same for all
// files, so they differ only in the first.
void versioned(const std::string& path, const file_version& version) {
  write_file(path, make_versioned_pe(version, {1, 0, 0, 0}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) == "--help") {
    std::fprintf(stderr,
                 "usage: make_demo_site OUT [WPF_BASE [ACTIVEX_BASE [WPF_HTTPS_BASE "
                 "ACTIVEX_HTTPS_BASE]]]\n"
                 "  Lays out the demo site in OUT: OUT/c (C: for the activex instance), OUT/c-wpf\n"
                 "  (C: for the wpf instance), OUT/d (D:, both site roots), and the index pages\n"
                 "  OUT/index.html (activex instance) and OUT/index-wpf.html (wpf instance).\n"
                 "  WPF_BASE and ACTIVEX_BASE are the instances' addresses (default\n"
                 "  http://127.0.0.1:8081 and http://127.0.0.1:8080); WPF_HTTPS_BASE and\n"
                 "  ACTIVEX_HTTPS_BASE their HTTPS addresses, without which the indexes leave\n"
                 "  the https samples out.\n");
    return argc < 2 ? 2 : 0;
  }
  const std::string out = argv[1];
  const std::string wpf_base = argc > 2 ? argv[2] : "http://127.0.0.1:8081";
  const std::string activex_base = argc > 3 ? argv[3] : "http://127.0.0.1:8080";
  const std::string wpf_https = argc > 5 ? argv[4] : "";
  const std::string activex_https = argc > 5 ? argv[5] : "";
  try {
    const std::string ardeno = "[WebSite]\r\nPath=D:\\Sitios\\Erp\r\n";
    write_file(out + "/c/ardeno.ini", ardeno);
    write_file(out + "/c/pelvor.ini",
               "[WebSite]\r\nPath=D:\\Sitios\\Rh\r\n\r\n[Viewer]\r\nType=activex\r\n");
    write_file(out + "/c-wpf/ardeno.ini", ardeno);
    write_file(out + "/c-wpf/pelvor.ini",
               "[WebSite]\r\nPath=D:\\Sitios\\Rh\r\n\r\n[Viewer]\r\nType=wpf\r\n");

    const std::string erp = out + "/d/Sitios/Erp/ardeno/bin/";
    versioned(erp + "Contab.ocx", {17, 5, 0, 2});
    versioned(erp + "Nomina.ocx", {18, 0, 1, 1});
    versioned(erp + "Nomina.xqal", {18, 2, 0, 3});
    versioned(erp + "Viejo.ocx", {14, 0, 0, 9});
    versioned(erp + "Viejo.xqal", {14, 0, 0, 12});
    versioned(erp + "Informes.cab", {16, 1, 0, 0});

    const std::string hr = out + "/d/Sitios/Rh/";
    versioned(hr + "nomina/bin/Nomina.xqpl", {20, 1, 0, 4});
    versioned(hr + "personal/bin/Personal.xqpe", {19, 0, 0, 7});
    versioned(hr + "Pelvor/Ggen/bin1/PelvorDiscovery.dll.xqpl", {3, 1, 0, 0});

    const std::string mount = "/ardenocgi/AGnGener.dll";
    write_file(out + "/index.html",
               index_page(out, mount, false, {activex_base, wpf_base, activex_https, wpf_https}));
    write_file(out + "/index-wpf.html",
               index_page(out, mount, true, {wpf_base, activex_base, wpf_https, activex_https}));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_demo_site: %s\n", e.what());
    return 1;
  }
  return 0;
}
