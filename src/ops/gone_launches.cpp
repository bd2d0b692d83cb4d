/*
 * Matches a request path to a launch row and fills in the 503 that answers that launch when its
 * suite's site is gone. The pair from launch_of supplies the route and suite that gone_page takes.
 */
#include "ops/gone_launches.h"

#include <string>

#include "launch/launch_route.h"
#include "platform/ascii.h"

namespace agn {

std::optional<std::pair<std::string_view, site_suite>> launch_of(std::string_view path) {
  const auto of = [](const launch_route& route) {
    // The name comes from the matched row without its first character, so it carries the table's
    // letter case whatever the request used.
    return std::pair{route.path.substr(1),
                     route.family == suite::hr ? site_suite::hr : site_suite::erp};
  };
  if (ascii_iequals(path, legacy_route.path)) return of(legacy_route);
  for (const launch_route* route : launch_routes) {
    if (ascii_iequals(path, route->path)) return of(*route);
  }
  return std::nullopt;
}

void gone_page(std::string_view route, site_suite suite, http_answer& answer) {
  // This assignment replaces the whole answer, so the header, route and failure fields must be set
  // after it.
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
