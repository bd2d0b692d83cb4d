// The one definition of the web module's test friend: every unit test that needs a private
// member of TAGnGenerDmw reaches it through here, so that the friend is defined once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "shell/AGnGenerDmwImp.h"

namespace agn {

struct TAGnGenerDmw_test_access {
  // Site configuration.
  static std::string GetPathWeb(TAGnGenerDmw& m) { return m.GetPathWeb(); }
  static std::string GetPathWebPelvor(TAGnGenerDmw& m) { return m.GetPathWebPelvor(); }
  static std::string GetVisorWebPelvor(TAGnGenerDmw& m) { return m.GetVisorWebPelvor(); }
  static std::string GetAppVersion(TAGnGenerDmw& m, const std::string& path) {
    return m.GetAppVersion(path);
  }
  static std::string GetFileDate(TAGnGenerDmw& m, const std::string& path) {
    return m.GetFileDate(path);
  }

  // Files looked at by the module's requests so far (one stat each).
  static std::uint64_t looks_made(const TAGnGenerDmw& m) { return m.looks_.looks_made(); }

  // Runs f on the module; a private member still needs a static member above to name it.
  template <class F>
  static auto with(TAGnGenerDmw& m, F f) {
    return std::invoke(f, m);
  }
};

}  // namespace agn
