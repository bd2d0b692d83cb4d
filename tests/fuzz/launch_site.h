// The files of the small site that the module fuzzers run on: ERP components with and without
// a companion, one of an older version, a cabinet file, HR programs of both kinds and the HR
// viewer's add-on, so that every page kind and the redirect can be reached.
#pragma once

#include "site_fixture.h"

namespace agn::fuzz {

inline void add_launch_files(testing::site_fixture& files) {
  files.add_versioned("c/Sitios/Erp/bin/a.ocx", {18, 0, 1, 1});
  files.add_versioned("c/Sitios/Erp/bin/b.ocx", {18, 0, 1, 2});
  files.add_versioned("c/Sitios/Erp/bin/b.xqal", {18, 0, 1, 3});
  files.add_versioned("c/Sitios/Erp/bin/c.ocx", {14, 0, 0, 5});
  files.add_versioned("c/Sitios/Erp/bin/c.xqal", {14, 0, 0, 5});
  files.add_versioned("c/Sitios/Erp/bin/d.cab", {3, 2, 1, 0});
  files.add_versioned("c/Sitios/Rh/bin/a.xqpl", {20, 1, 0, 4});
  files.add_versioned("c/Sitios/Rh/bin/b.xqpe", {7, 0, 0, 1});
  files.add_versioned("c/Sitios/Rh/Pelvor/Ggen/bin1/PelvorDiscovery.dll.xqpl", {3, 1, 0, 0});
}

}  // namespace agn::fuzz
