// The requests whose answers every host must give byte for byte as `render` gives them, and
// the site they are asked of: every page kind of every route, the redirect, the error pages,
// hostile component files, a host name longer than any first buffer. The HTTP server's test
// and the Wine test of the DLL both walk this one table.
#pragma once

#include <string>
#include <vector>

#include "site_fixture.h"

namespace agn::testing {

struct page_case {
  std::string target;             // path from the server's root and query, as a client sends it
  std::string host = "srv:8080";  // the Host header
};

const std::vector<page_case>& page_cases();

// The files the cases ask for, under the fixture's site roots (C:\Sitios\Erp, C:\Sitios\Rh);
// the companion files carry fixed last-write times for the date stamps.
void lay_out_page_site(site_fixture& site);

}  // namespace agn::testing
