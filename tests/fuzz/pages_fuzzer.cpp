// Fuzzes every page producer through the module: hostile query items and Host headers on
// every route of a small site whose files give each page kind. Property: the answer is one
// of the templates with its fixed text intact, and every hole is filled with what may stand
// there: an escaped markup value, a whole script line with an escaped string, a style-sheet
// escaped value, or one of the ready-made blocks (title bar, add-on markup) whose own holes
// hold escaped values. A value that broke out of its place (a raw "<" or '"' in markup, a raw
// quote or line break in a script string) leaves no way to match the page.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launch_site.h"
#include "pages/templates.h"
#include "shell/application.h"
#include "shell/fixed_pages.h"
#include "site_fixture.h"

namespace {

using agn::testing::site_fixture;

// Aborts so that the fuzzing run ends as a crash on the input that caused it. The length is passed
// for the text because a string_view has no ending NUL.
[[noreturn]] void fail(const char* what, std::string_view page) {
  std::fprintf(stderr, "pages_fuzzer: %s\n--- answer ---\n%.*s\n--- end ---\n", what,
               static_cast<int>(page.size()), page.data());
  std::abort();
}

// ---- What may fill a hole -------------------------------------------------------------

enum class context { markup, script_string, css };

bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// How far a hole of the context can reach: up to the first character it never holds raw.
std::size_t reach(context ctx, std::string_view text) {
  // A hole can never run past one of these characters, so they bound the matcher's search. The
  // single quote ends only a style-sheet value; markup and script strings may hold it raw.
  const std::string_view stops = ctx == context::markup          ? std::string_view("<>\"")
                                 : ctx == context::script_string ? std::string_view("\"<\r\n")
                                                                 : std::string_view("'\"<\r\n");
  // For the script text a\"b"; the backslash at 1 makes the scan step over the quote at 2, and the
  // quote at 4 is the answer.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (stops.find(text[i]) != std::string_view::npos) return i;
    // In a script string the character after a backslash is part of its escape.
    if (ctx == context::script_string && text[i] == '\\' && i + 1 < text.size()) ++i;
  }
  // With no stopping character the hole may take all the text that is left.
  return text.size();
}

// Judges one candidate for a hole, which match has cut out of the page. An empty value passes in
// every context.
bool well_escaped(context ctx, std::string_view v) {
  // reach falls short of the size only when the value holds a raw stopping character, so this one
  // test rejects them all before the escapes are looked at.
  if (v.size() > reach(ctx, v)) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string_view rest = v.substr(i);
    switch (ctx) {
      case context::markup:
        // Only these four entities count as escapes, so a bare ampersand or a numeric entity such
        // as &#39; is refused.
        if (v[i] == '&' && !rest.starts_with("&amp;") && !rest.starts_with("&lt;") &&
            !rest.starts_with("&gt;") && !rest.starts_with("&quot;")) {
          return false;
        }
        break;
      case context::script_string:
        if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return false;
        if (v[i] == '\\') {
          // A backslash at the very end would escape the quote that closes the string in the page,
          // so such a cut is no whole value.
          if (i + 1 >= v.size()) return false;
          const char e = v[i + 1];
          if (e == 'u') {
            // The four digits sit at i + 2 to i + 5, and the size test comes first so that a cut
            // escape is refused before they are read.
            if (i + 5 >= v.size() || !hex(v[i + 2]) || !hex(v[i + 3]) || !hex(v[i + 4]) ||
                !hex(v[i + 5])) {
              return false;
            }
            // Stops on the last digit; the loop's own step then moves past the escape.
            i += 5;
          } else if (e == '\\' || e == '"' || e == 'r' || e == 'n') {
            ++i;
          } else {
            return false;
          }
        }
        break;
      case context::css:
        if (v[i] == '\\') {
          // An escape here is a backslash, at least one hex digit and a closing space, as in "\3C
          // ". The space is required because a following letter such as "a" would otherwise be
          // read as one more digit.
          std::size_t k = i + 1;
          while (k < v.size() && hex(v[k])) ++k;
          if (k == i + 1 || k >= v.size() || v[k] != ' ') return false;
          // Leaves i on the closing space, which the loop steps over.
          i = k;
        }
        break;
    }
  }
  return true;
}

// ---- Page shapes: fixed text, holes and choices ----------------------------------------

struct element;
using sequence = std::vector<element>;
// A node of a page's shape. Only the fields marked for its kind mean anything; the others keep
// empty or default values. Choices hold sequences of further elements, so shapes nest.
struct element {
  enum class kind { fixed, hole, choice } k;
  std::string text;                    // fixed
  context ctx = context::markup;       // hole
  std::vector<sequence> alternatives;  // choice
};

element fixed(std::string text) {
  return {element::kind::fixed, std::move(text), context::markup, {}};
}
element hole(context ctx) {
  return {element::kind::hole, {}, ctx, {}};
}
element choice(std::vector<sequence> alternatives) {
  return {element::kind::choice, {}, context::markup, std::move(alternatives)};
}
// Each text becomes a sequence of one fixed element, tried in the order given.
element one_of(std::initializer_list<std::string_view> texts) {
  std::vector<sequence> alternatives;
  for (const std::string_view t : texts) alternatives.push_back({fixed(std::string(t))});
  return choice(std::move(alternatives));
}

// One whole assignment, such as window.document.forma1.params = "..."; with the value as its only
// free part. The closing quote and semicolon directly after the hole give the matcher fixed text
// to search for.
sequence script_line(std::initializer_list<std::string_view> properties, std::string_view object) {
  return {fixed("window.document." + std::string(object) + "."), one_of(properties), fixed(" = \""),
          hole(context::script_string), fixed("\";")};
}

// The title bar that the launchers build: the title and the host escaped as markup.
sequence title_bar() {
  return {fixed("    <div id=\"dvHerramientas\" class=\"dvHerramienta\">\r\n"
                "      <table border=\"0\" cellpadding=\"0\" cellspacing=\"0\" style=\"width: "
                "100%;\">\r\n"
                "        <tr>\r\n"
                "          <td\r\n"
                "            style=\"padding:5px 5px 5px 5px; width: 100%\">"),
          hole(context::markup),
          fixed("\r\n          </td>\r\n"
                "          <td\r\n"
                "            style=\"padding:3px 5px 5px 5px; width: 100px\">\r\n"
                "            <input id=\"Regresar\" type=\"image\" src=\""),
          one_of({"http://", "https://"}),
          hole(context::markup),
          one_of({"/ardeno/img/arrow_left_dw.png", "/img/arrow_left_dw.png"}),
          fixed("\" value=\"Regresar\" onclick=\"Cerrar()\" />\r\n"
                "          </td>\r\n"
                "        </tr>\r\n"
                "      </table>\r\n"
                "    </div>\r\n")};
}

// Matched as one fixed text, so every space and CR LF counts.
constexpr std::string_view addon_block =
    "<object\r\n"
    "  classid=\"clsid:3C8E1F07-A926-4B31-8D45-E07B9A62D1C8\"\r\n"
    "  codebase=\"\"\r\n"
    "  width=0%\r\n"
    "  height=0%\r\n"
    "  name=\"forma2\">\r\n"
    "</object>\r\n";

// What each tag of the templates may be replaced by.
sequence tag_shape(std::string_view tag) {
  // Stands for a tag replaced by nothing. Inside a choice it makes the other alternative optional.
  const sequence empty;
  auto line = [](std::initializer_list<std::string_view> p) { return script_line(p, "forma1"); };
  if (tag == "MENPARAM") return {choice({empty, line({"men_para"})})};
  if (tag == "URL_RUTA") return line({"parametros"});
  if (tag == "CRITERIO") return line({"params"});
  if (tag == "SERVIDOR") return line({"servidor"});
  if (tag == "SERVIDORWEB") return line({"servidorweb"});
  if (tag == "VERSIONXQAL") return line({"versionXQAL"});
  if (tag == "SOLVANE") return line({"S", "P"});
  if (tag == "PELVORDISCOVERY") return line({"VerPelvorDiscovery"});
  // No alternative is offered here: any text left in place of this tag makes the page fail to
  // match.
  if (tag == "DEBUG") return empty;
  if (tag == "SOLVANEADCIONAL") return {choice({empty, script_line({"S"}, "forma2")})};
  if (tag == "CERRARVENTANA") {
    return {choice({empty, {fixed("window.open('', '_self',''); window.close();")}})};
  }
  if (tag == "LIBERARDLL")
    return {choice({empty, {fixed("window.document.forma1.LiberarP = 1;")}})};
  if (tag == "OCXSOLVANEADICIONAL") return {choice({empty, {fixed(std::string(addon_block))}})};
  if (tag == "BARRATITULO") return {choice({empty, title_bar()})};
  if (tag == "TITLE") {
    return {one_of({"ARDENO - ", "PELVOR - ", "ARDENO ERP - ", "PELVOR HR - "}),
            hole(context::markup)};
  }
  if (tag == "SCLASSID" || tag == "ULR" || tag == "VERSION" || tag == "SISTEMA" || tag == "ERROR") {
    return {hole(context::markup)};
  }
  if (tag == "HOSTWEB") return {hole(context::css)};
  // The quotes around the address belong to the replacement, not to the template. The viewer path
  // between the two holes separates the host from the items that follow it.
  if (tag == "APLICACIONXBAP") {
    return {fixed("\""),
            one_of({"http://", "https://"}),
            hole(context::markup),
            one_of({"/ardenocgi/SolvaneViewer.xbap?Ardeno;", "/cgi/SolvaneViewer.xbap?Pelvor;"}),
            hole(context::markup),
            fixed("\"")};
  }
  // A tag without a shape stops the run, so a new tag in a template needs an entry above.
  std::fprintf(stderr, "pages_fuzzer: no shape for the tag %.*s\n", static_cast<int>(tag.size()),
               tag.data());
  std::abort();
}

// A template's text as its shape: fixed runs between "<#NAME>" tags, each tag's shape.
sequence template_shape(const std::string& text) {
  sequence out;
  std::string run;
  for (std::size_t pos = 0; pos < text.size();) {
    if (text.compare(pos, 2, "<#") == 0) {
      const std::size_t gt = text.find('>', pos);
      // The text before the tag goes out first to keep the page's order. The run is cleared
      // afterwards because a moved-from string has no promised content.
      if (!run.empty()) out.push_back(fixed(std::move(run)));
      run.clear();
      for (element& e : tag_shape(std::string_view(text).substr(pos + 2, gt - pos - 2))) {
        // Two markup holes side by side (codebase="<#ULR><#VERSION>") are one hole.
        if (e.k == element::kind::hole && !out.empty() && out.back().k == element::kind::hole &&
            out.back().ctx == e.ctx) {
          // One hole accepts the same text as two in a row, and it spares the matcher from trying
          // every split point between them.
          continue;
        }
        out.push_back(std::move(e));
      }
      pos = gt + 1;
    } else {
      run += text[pos++];
    }
  }
  // The text after the last tag has no tag to push it out.
  if (!run.empty()) out.push_back(fixed(std::move(run)));
  return out;
}

// ---- Matching a page against a shape, with backtracking over hole ends -------------------

struct frame {
  // Points into a shape without owning it, so the shape must outlive the match. The index is that
  // of the next element to match.
  const sequence* seq;
  std::size_t i;
};

struct matcher {
  std::string_view page;
  // Backtracking can multiply, so all branches of one match draw on this count. Running out is
  // reported as a failure, not taken as a mismatch.
  long budget = 2'000'000;
  std::size_t furthest = 0;  // the furthest point that fixed text matched up to

  // Finds the element that follows the current one without consuming it, passing over finished
  // frames to the sequences around them. It relies on match having already advanced the index.
  // Null means that nothing follows.
  const element* peek(const std::vector<frame>& stack) const {
    for (auto f = stack.rbegin(); f != stack.rend(); ++f) {
      if (f->i < f->seq->size()) return &(*f->seq)[f->i];
    }
    return nullptr;
  }

  // Matches the page from pos against what the stack still holds, innermost sequence on top. The
  // stack is passed by value, so a branch that fails leaves its caller's position untouched for
  // the next try.
  bool match(std::size_t pos, std::vector<frame> stack) {
    while (!stack.empty() && stack.back().i == stack.back().seq->size()) stack.pop_back();
    // The shape is used up, which is a match only if the page is too; extra text after the
    // template is a failure.
    if (stack.empty()) return pos == page.size();
    if (--budget < 0) fail("the matcher ran out of steps", page);
    // Advances before any branch is taken, so the copies handed on start at the next element. The
    // reference points into the shape and not into the stack.
    const element& e = (*stack.back().seq)[stack.back().i++];
    switch (e.k) {
      case element::kind::fixed:
        if (!page.substr(pos).starts_with(e.text)) return false;
        furthest = std::max(furthest, pos + e.text.size());
        return match(pos + e.text.size(), stack);
      case element::kind::choice:
        for (const sequence& alt : e.alternatives) {
          std::vector<frame> s = stack;
          // The alternative goes on top of everything still to come, so it is accepted only if the
          // rest of the page matches after it as well. If later text fails, the next alternative
          // is tried.
          s.push_back({&alt, 0});
          if (match(pos, std::move(s))) return true;
        }
        return false;
      case element::kind::hole: {
        const std::size_t end = pos + reach(e.ctx, page.substr(pos));
        const element* next = peek(stack);
        // When fixed text follows, the hole can end only where that text begins, so the loop jumps
        // from one occurrence to the next. Before a choice, or at the end of the shape, every
        // position has to be tried.
        const bool anchored = next && next->k == element::kind::fixed && !next->text.empty();
        for (std::size_t c = pos; c <= end; ++c) {
          if (anchored) {
            c = page.find(next->text, c);
            if (c == std::string_view::npos || c > end) break;
          }
          if (well_escaped(e.ctx, page.substr(pos, c - pos)) && match(c, stack)) return true;
        }
        return false;
      }
    }
    return false;
  }
};

// Whether the page has the shape; furthest receives how far its fixed text matched.
bool matches(const sequence& shape, std::string_view page, std::size_t* furthest = nullptr) {
  // A new matcher for each call, so every shape starts with the full budget.
  matcher m{page};
  const bool ok = m.match(0, {{&shape, 0}});
  // Written on failure too, which is when the caller needs it.
  if (furthest) *furthest = m.furthest;
  return ok;
}

// ---- The site and the requests -----------------------------------------------------------

struct site {
  // Declared before the application, which is built from its environment, and so destroyed after
  // it.
  site_fixture files;
  std::unique_ptr<agn::web_application> app;

  explicit site(std::string_view viewer_type) {
    // The settings and files are in place before the application is created below.
    files.write_default_inis(viewer_type);
    agn::fuzz::add_launch_files(files);
    app = std::make_unique<agn::web_application>(files.environment(), 1);
  }
};

const std::vector<sequence>& page_shapes() {
  namespace t = agn::templates;
  // Parsed from the templates once, on the first call, and kept: the matcher's frames point into
  // these sequences.
  static const std::vector<sequence> shapes = {
      template_shape(t::error_text()),          template_shape(t::session_close_text()),
      template_shape(t::legacy_activex_text()), template_shape(t::erp_activex_text()),
      template_shape(t::hr_activex_text()),     template_shape(t::xbap_text(3)),
      template_shape(t::xbap_text(4)),          template_shape(t::xbap_text(5)),
      template_shape(t::xbap_text(6)),
  };
  return shapes;
}

// The percent sign is let through as the start of an escape and the ampersand as the separator of
// items. An equals sign or a space in the redirect's query fails.
bool unreserved_or_escape(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~' || c == '%' || c == '&';
}

void check_redirect(const agn::http_answer& answer, std::string_view page) {
  std::string location;
  for (const auto& [name, value] : answer.headers) {
    // If the header came more than once, the last would count. Without any, the text stays empty
    // and the prefix test below fails.
    if (name == "Location") location = value;
  }
  constexpr std::string_view start = "/ardenocgi/AGnGener.dll/opcion1?";
  // The prefix starts with a path, so a Location with a scheme or another host is refused as well.
  if (!location.starts_with(start)) fail("redirect elsewhere", location);
  for (const char c : std::string_view(location).substr(start.size())) {
    if (!unreserved_or_escape(c)) fail("redirect with an item not percent-encoded", location);
  }
  // The link stands in markup here, so an ampersand that is raw in the header has to appear as
  // &amp; in the page.
  const sequence moved = {
      fixed("<html><head><title>Object moved</title></head><body><h1>Object moved</h1>This "
            "document may be found <a href=\""),
      hole(context::markup), fixed("\">here</a>.</body></html>\r\n")};
  if (!matches(moved, page)) fail("redirect page out of shape", page);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* raw, std::size_t size) {
  // Both sites are built on the first input and serve all later ones, which saves creating the
  // files and the application each time.
  static site activex_site("activex");
  static site wpf_site("wpf");
  static const std::string_view routes[] = {"/Opcion",  "/Opcion1",      "/Opcion2",
                                            "/Opcion3", "/Opcion4",      "/Opcion5",
                                            "/Opcion6", "/CerrarSesion", "/Otra"};
  // The first two bytes choose the route and the site; an input without both is skipped.
  if (size < 2) return 0;
  // Nine routes, so a byte of 10 gives index 1, "/Opcion1".
  const std::string_view route = routes[raw[0] % std::size(routes)];
  site& s = (raw[1] & 1) ? wpf_site : activex_site;
  std::string_view rest(reinterpret_cast<const char*>(raw) + 2, size - 2);
  // The first NUL parts the query from the Host header. Any later NUL stays in the host.
  const std::size_t nul = rest.find('\0');
  agn::request_data data;
  data.url = "/ardenocgi/AGnGener.dll";
  data.path_info = std::string(route);
  data.query = std::string(rest.substr(0, nul));
  // Without a NUL the host is a plain default and the whole rest is the query. A NUL as the last
  // byte gives an empty Host.
  data.http_host = nul == std::string_view::npos ? "srv:8080" : std::string(rest.substr(nul + 1));
  data.server_port = "8080";

  const agn::http_answer answer = s.app->handle(data);
  const std::string page = agn::testing::body_text(answer);
  if (answer.status == 302) {
    // Of all the routes, only this one may answer with a redirect.
    if (route != "/Opcion") fail("redirect from a route that never sends one", page);
    check_redirect(answer, page);
    return 0;
  }
  // Past the redirect, every route must answer 200, the unknown one "/Otra" included; its page is
  // then held to the templates like the others.
  if (answer.status != 200) fail("status", page);
  std::size_t best = 0;
  for (const sequence& shape : page_shapes()) {
    std::size_t furthest = 0;
    // One matching shape is enough; which template it was is not compared with the route.
    if (matches(shape, page, &furthest)) return 0;
    best = std::max(best, furthest);
  }
  // Shows at most the 200 bytes before the point of failure: a best of 500 prints from 300 to 500,
  // a best of 50 prints from the start.
  std::fprintf(stderr, "pages_fuzzer: the closest template matched up to: %.*s<-- HERE\n",
               static_cast<int>(std::min<std::size_t>(best, 200)),
               page.data() + (best > 200 ? best - 200 : 0));
  fail("the page matches no template", page);
}
