// The agngener program's command line: the subcommands serve, fcgi, cgi, render, version and
// check, and the site options they take. main() only calls run_cli, so tests can drive it
// in-process. Every mistake is told on err with what to do, and exits 2.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "cli/site_options.h"
#include "shell/application.h"

namespace agn {

// Runs the program; returns its exit status: 0 done, 1 a version that failed or a server
// that could not start, 2 a bad option, value or URL (with a message on err).
int run_cli(int argc, const char* const argv[], std::ostream& out, std::ostream& err);

// The site options that the given arguments (without a program name or subcommand) give,
// config file included; throws site_option_error with the message run_cli would print.
site_options parse_site_arguments(const std::vector<std::string>& args);

// render's answer for an absolute URL; throws std::invalid_argument for a URL it cannot read.
http_answer render_answer(web_application& app, std::span<const std::string> mounts,
                          std::string_view url);

}  // namespace agn
