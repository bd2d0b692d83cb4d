// The answers to launches of a suite whose site has gone (serve's and fcgi's --site-gone-503):
// which launch a path names, and the page that answers it.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "ops/site_look.h"
#include "shell/application.h"

namespace agn {

// The launch route a path names, matched as the route table matches them (letter case aside),
// and its suite, both from the launch routes' rows.
std::optional<std::pair<std::string_view, site_suite>> launch_of(std::string_view path);

// The 503 that answers a launch of route, of suite, when its site is gone.
void gone_page(std::string_view route, site_suite suite, http_answer& answer);

}  // namespace agn
