/*
 * Checks how a request's path picks the handler that answers it. The first test covers the
 * comparison of two paths alone; the others send a request through a table of items and read back
 * which handlers ran. The path arrives in 8-bit form and is compared after the code page has
 * widened it to UTF-8, so the result depends on the page as well as on the table.
 */
#include "framework/web_module.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/code_page.h"

namespace agn {
namespace {

TEST(Dispatch, ActionPathMatches) {
  struct row {
    std::string path_info;
    std::string item_path;
    bool matches;
  };
  // An empty path and a lone "/" count as equal, but "//" is a path of its own. Folding stops at
  // ASCII: the accented capital and small letter in UTF-8 are C3 93 and C3 B3, which differ by the
  // 0x20 case bit just as A and a do, and must still not match.
  const row rows[] = {
      {"/Opcion1", "/Opcion1", true},
      {"/opcion1", "/Opcion1", true},
      {"/OPCION1", "/Opcion1", true},
      {"/oPcIoN1", "/OPCION1", true},
      {"/Opcion1/x", "/Opcion1", false},
      {"/Opcion1", "/Opcion", false},
      {"/Opcion", "/Opcion1", false},
      {"/Opcion1/", "/Opcion1", false},
      {"", "", true},
      {"/", "", true},  // "/" alone is no path at all
      {"", "/", true},
      {"//", "", false},
      {"/", "/Opcion1", false},
      {"/Otra", "", false},
      {"/Opci\u00F3n", "/Opci\u00F3n", true},
      {"/OPCI\u00D3N", "/opci\u00F3n", false},  // only A-Z fold
      {"/[", "/{", false},                      // 0x5B and 0x7B differ by the case bit only
      {"/@", "/`", false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(action_path_matches(r.path_info, r.item_path), r.matches)
        << '"' << r.path_info << "\" vs \"" << r.item_path << '"';
  }
}

// Records which handler ran.
struct routed_module {
  std::vector<std::string> ran;
  void on_default(web_request&, web_response&, bool&) { ran.push_back("Error"); }
  void on_one(web_request&, web_response&, bool&) { ran.push_back("Opcion1"); }
  void on_other(web_request&, web_response&, bool&) { ran.push_back("Otro"); }
};

// Dispatches a request for path_info (8-bit, as sent) through items: whether an action ran,
// and which handlers ran.
template <std::size_t N>
std::pair<bool, std::vector<std::string>> dispatch(const action_item<routed_module> (&items)[N],
                                                   const std::string& path_info,
                                                   const code_page& page) {
  // The module is new for each call, so its list holds this request's handlers alone. The returned
  // flag and the list are two separate accounts of the same dispatch, and callers check both.
  request_data data;
  data.path_info = path_info;
  web_request request(data, page);
  web_response response;
  routed_module m;
  const bool ran = dispatch_actions<routed_module>(m, items, request, response);
  return {ran, m.ran};
}

TEST(Dispatch, FirstMatchingItemElseTheDefault) {
  // The default item stands first, yet "/otro" must reach the last one: the default waits until no
  // other item matches. "Dup" has the same path as "Opcion1" once case is folded, so its handler
  // must not run.
  const action_item<routed_module> items[] = {
      {"Error", "", true, &routed_module::on_default},
      {"Opcion1", "/Opcion1", false, &routed_module::on_one},
      {"Dup", "/OPCION1", false, &routed_module::on_other},
      {"Otro", "/Otro", false, &routed_module::on_other},
  };
  const action_item<routed_module> no_default[] = {
      {"Opcion1", "/Opcion1", false, &routed_module::on_one},
  };
  struct row {
    std::string path_info;
    std::string ran;  // empty: nothing ran
    bool with_default;
  };
  const row rows[] = {
      {"/opcion1", "Opcion1", true},  {"", "Error", true},     {"/", "Error", true},
      {"/Otra", "Error", true},       {"/otro", "Otro", true}, {"/Otra", "", false},
      {"/OPCION1", "Opcion1", false},
  };
  const auto page = code_page::open("windows-1252");
  for (const row& r : rows) {
    // The choice is between two calls because the tables have different lengths and so different
    // array types.
    const auto [ran, handlers] = r.with_default ? dispatch(items, r.path_info, *page)
                                                : dispatch(no_default, r.path_info, *page);
    EXPECT_EQ(ran, !r.ran.empty()) << r.path_info;
    // Comparing the whole list also catches a second handler run after the right one.
    EXPECT_EQ(handlers, r.ran.empty() ? std::vector<std::string>{} : std::vector{r.ran})
        << r.path_info;
  }
}

// The path is matched as the code page widens it, whether or not the page leaves ASCII alone.
TEST(Dispatch, MatchesThePathAsTheCodePageWidensIt) {
  const action_item<routed_module> items[] = {
      {"Error", "", true, &routed_module::on_default},
      {"Opcion", "/Opci\u00F3n", false, &routed_module::on_one},
      {"Otro", "/Otro", false, &routed_module::on_other},
  };
  struct row {
    std::string path_info;  // 8-bit, as sent
    std::string ran;
  };
  // The byte F3 widens to the accented small letter in the item's path and matches; D3 widens to
  // its capital, which does not fold, and falls to the default. A path already in UTF-8 is widened
  // byte by byte, so C3 B3 becomes two characters and misses too.
  const row rows[] = {
      {"/Opci\xF3n", "Opcion1"}, {"/OPCI\xF3N", "Opcion1"}, {"/Opci\xD3n", "Error"},
      {"/otro", "Otro"},         {"/Otro\xF3", "Error"},    {"/Opci\xC3\xB3n", "Error"},
  };
  // Both pages give the high bytes used above the same characters, so one table serves for both.
  for (const char* name : {"windows-1252", "ISO-8859-1"}) {
    const auto page = code_page::open(name);
    for (const row& r : rows) {
      EXPECT_EQ(dispatch(items, r.path_info, *page).second, std::vector{r.ran})
          << name << ' ' << r.path_info;
    }
  }
}

}  // namespace
}  // namespace agn
