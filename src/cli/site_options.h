// The site options that every subcommand accepts, from the command line and from a config
// file, and the host environment they give the module.
//
// Config file format: one "key = value" per line; blanks around key and value are dropped;
// a line whose first non-blank character is "#" is a comment, as is an empty line. A "#"
// anywhere else is refused: after a value it would read as a comment to most people and as
// part of the value to a parser that took it, so neither guess is made (a folder or pattern
// that holds "#" is given on the command line). Keys are the long options without their
// leading dashes: drive, mount, codepage, short-date, long-time, pool ("-" and "_" inside a
// key and letter case are ignored, so short_date works too). mount may repeat, and drive
// once per letter; the other keys take one line each. Every mistake is told with the file's
// name and the line's number.
//
// Precedence: a scalar given on the command line wins over the config file, which wins over
// the default. Drives from both are applied, config first, so a command-line drive replaces
// the config's mapping of the same letter. Mounts given on the command line replace the
// config's mounts; with none from either, the default mount is used.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/host_environment.h"

namespace agn {

// A bad option value or config line; what() is the whole message for the user.
class site_option_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The names of configuration, one noun each:
//   *_flags            what CLI11 fills from the command line, as typed (commands.h);
//   site_option_texts  what one source, the command line or the config file, says of the
//                      site options: text, not yet checked;
//   site_options       the site options resolved: checked, defaults applied, sources merged;
//   *_settings         what a server takes, resolved (http_server_settings, fcgi_settings).
// What one source (the command line or the config file) says, not yet checked.
struct site_option_texts {
  std::vector<std::string> drives;  // "X=DIR" each
  std::vector<std::string> mounts;
  std::optional<std::string> codepage;
  std::optional<std::string> short_date;
  std::optional<std::string> long_time;
  std::optional<std::string> pool;
};

// The settings, checked and with defaults applied.
struct site_options {
  std::vector<std::pair<char, std::string>> drives;  // upper-case letter, POSIX folder
  std::vector<std::string> mounts;                   // each "/..." without a trailing "/"
  std::string codepage = code_page::ansi()->name();  // windows-1252 on POSIX hosts
  std::string short_date = "%d/%m/%Y";
  std::string long_time = "%H:%M:%S";
  std::size_t pool = 32;
};

// Reads a config file's text; source_name prefixes the messages ("site.conf:3: ...").
site_option_texts parse_site_config(std::string_view text, std::string_view source_name);

// The same for a file; throws site_option_error when it cannot be read.
site_option_texts read_site_config_file(const std::string& path);

// Merges the two sources and checks every value; throws site_option_error.
site_options resolve_site_options(const site_option_texts& command_line,
                                  const site_option_texts& config);

// The module's host environment; throws site_option_error for a code page no converter knows.
host_environment make_host_environment(const site_options& options);

}  // namespace agn
