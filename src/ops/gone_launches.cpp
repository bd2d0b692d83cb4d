#include "ops/gone_launches.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/ascii.h"

namespace agn {

std::optional<std::pair<std::string_view, site_suite>> launch_of(std::string_view path) {
  static constexpr std::array<std::string_view, 7> launches = {
      "Opcion", "Opcion1", "Opcion2", "Opcion3", "Opcion4", "Opcion5", "Opcion6"};
  const auto route = std::find_if(launches.begin(), launches.end(), [&](std::string_view r) {
    return path.size() == r.size() + 1 && path[0] == '/' &&
           std::equal(r.begin(), r.end(), path.begin() + 1,
                      [](char a, char b) { return ascii_upper(a) == ascii_upper(b); });
  });
  if (route == launches.end()) return std::nullopt;
  const bool hr = route->size() == 7 && ((*route)[6] - '0') % 2 == 0;
  return std::pair{*route, hr ? site_suite::hr : site_suite::erp};
}

void gone_page(std::string_view route, site_suite suite, http_answer& answer) {
  answer = small_page_answer(
      503, "Service Unavailable",
      "<html><head><title>Service Unavailable</title></head><body><h1>Service "
      "Unavailable</h1><p>This server cannot reach the site's files now.  Please try again "
      "shortly.</p></body></html>\r\n",
      "text/html");
  answer.headers.emplace_back("Retry-After", "5");
  answer.route = route;
  answer.failure = true;
  answer.failure_message = std::string(suite == site_suite::hr ? "the HR" : "the ERP") +
                           " site root or INI file is gone or does not answer: answered 503 "
                           "(--site-gone-503)";
}

}  // namespace agn
