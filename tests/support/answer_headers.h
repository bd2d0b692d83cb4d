// An answer's header field by its exact name, for the tests that look at one.
#pragma once

#include <string>
#include <string_view>

#include "shell/application.h"

namespace agn::testing {

// The value of the first field called `name` (matched as written), or "" when there is none.
inline std::string header(const http_answer& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return value;
  }
  return "";
}

}  // namespace agn::testing
