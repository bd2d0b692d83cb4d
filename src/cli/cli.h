// The agngener program's command line: the subcommands serve, fcgi, cgi, render, version and
// check, and the site options they take. main() only calls run_cli, so tests can drive it
// in-process. Every mistake is told on err with what to do, and exits 2.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "cli/site_options.h"

namespace agn {

// Runs the program; returns its exit status (platform/exit_status.h): exit_done, exit_failed
// for a version that failed, problems the check found or a server that could not start,
// exit_usage for a bad option, value or URL (with a message on err).
int run_cli(int argc, const char* const argv[], std::ostream& out, std::ostream& err);

// The site options that the given arguments (without a program name or subcommand) give,
// config file included; throws site_option_error with the message run_cli would print.
site_options parse_site_arguments(const std::vector<std::string>& args);

}  // namespace agn
