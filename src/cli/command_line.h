// The subcommands as the command line defines them: each adds its options to the program's
// option table and says what runs once they are read. The definitions sit beside their runners
// (commands.cpp for render, version and check; server_commands.cpp for serve, fcgi and cgi,
// whose runners are in the folder of the system they are built for).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <ostream>
#include <string>

#include "cli/site_options.h"

namespace agn {

// The site options as CLI11 fills them; resolved with the config file after parsing.
struct site_flags {
  site_option_texts in;
  std::string config;
};

// The site options of the flags with their config file, the command line winning; throws
// site_option_error.
site_options resolve(const site_flags& flags);

// What is wrong with a listening address for the servers' --listen options ("HOST:PORT",
// "[V6]:PORT"); empty when it is one. Where the servers are not built, every text passes.
std::string listen_address_mistake(const std::string& text);

// The same for fcgi's --listen, which also takes "unix:PATH".
std::string fcgi_address_mistake(const std::string& text);

struct subcommand {
  CLI::App* command;
  std::function<int()> run;  // the exit status; may throw site_option_error
};

// The site options of every subcommand; with_mount is false for the FastCGI and CGI hosts,
// whose front server decides what reaches the program and says where the extension's address
// ends (SCRIPT_NAME).
void add_site_options(CLI::App& command, site_flags& flags, bool with_mount = true);

// The options of the administrator's view that serve and fcgi share.
void add_operations_options(CLI::App& command, std::string& status_listen, std::string& error_log,
                            bool& look_every_time, std::size_t& look_memory, bool& site_gone_503);

// The listen addresses' checks as CLI11 runs them, with the messages above.
extern const CLI::Validator listen_address_check;
extern const CLI::Validator fcgi_address_check;

// Each adds its subcommand to app, its site options filling site; the runner writes on out
// and err.
subcommand add_serve_command(CLI::App& app, site_flags& site, std::ostream& out, std::ostream& err);
subcommand add_fcgi_command(CLI::App& app, site_flags& site, std::ostream& out, std::ostream& err);
subcommand add_cgi_command(CLI::App& app, site_flags& site, std::ostream& out, std::ostream& err);
subcommand add_render_command(CLI::App& app, site_flags& site, std::ostream& out,
                              std::ostream& err);
subcommand add_version_command(CLI::App& app, site_flags& site, std::ostream& out,
                               std::ostream& err);
subcommand add_check_command(CLI::App& app, site_flags& site, std::ostream& out, std::ostream& err);

}  // namespace agn
