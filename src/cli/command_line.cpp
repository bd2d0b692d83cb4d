/*
 * Defines the options that several subcommands share and turns the parsed texts into site_options.
 * The two add functions bind each option to a variable of the caller, which CLI11 fills while it
 * parses, so those variables must outlive the parse and keep their initial value where an option
 * is absent. resolve comes after the parse: it reads the config file, if one was named, and merges
 * it with the flags. The listen address check runs during the parse, before a runner starts.
 */
#include "cli/command_line.h"

namespace agn {

// Without --config the file's texts stay default-constructed and no file is opened. Nothing is
// caught here, so a failure to read or resolve reaches whoever runs the subcommand.
site_options resolve(const site_flags& flags) {
  site_option_texts config;
  if (!flags.config.empty()) config = read_site_config_file(flags.config);
  return resolve_site_options(flags.in, config);
}

// CLI11 takes an empty result as a pass and other text as the error message, which is what
// listen_address_mistake returns. The extern declaration in the header gives this const external
// linkage; without it the name would be local to this file.
const CLI::Validator listen_address_check(listen_address_mistake, "", "listen address");

const CLI::Validator fcgi_address_check(fcgi_address_mistake, "", "fcgi address");

void add_site_options(CLI::App& app, site_flags& flags, bool with_mount) {
  // One value per --drive: a repeatable option would otherwise go on taking arguments, and in
  // "render --drive X=/srv URL" the URL would be swallowed as a second drive.
  app.add_option("--drive", flags.in.drives,
                 "Windows drive X: stands for the POSIX folder DIR (repeatable; drive C: is "
                 "/etc/agngener unless mapped)")
      ->type_name("X=DIR")
      ->type_size(1)
      ->allow_extra_args(false);
  if (with_mount) {
    app.add_option("--mount", flags.in.mounts,
                   "Address of the extension; the path after it is the path information "
                   "(repeatable; default /ardenocgi/AGnGener.dll)")
        ->type_name("PATH")
        ->type_size(1)
        ->allow_extra_args(false);
  }
  app.add_option_function<std::string>(
         "--codepage", [&flags](const std::string& v) { flags.in.codepage = v; },
         "8-bit code page of queries and pages, any name iconv knows (default windows-1252)")
      ->type_name("NAME");
  app.add_option_function<std::string>(
         "--short-date", [&flags](const std::string& v) { flags.in.short_date = v; },
         "strftime pattern of the short date (default %d/%m/%Y)")
      ->type_name("FMT");
  app.add_option_function<std::string>(
         "--long-time", [&flags](const std::string& v) { flags.in.long_time = v; },
         "strftime pattern of the long time (default %H:%M:%S)")
      ->type_name("FMT");
  // Kept as text, so a value that is no number passes the parse here.
  app.add_option_function<std::string>(
         "--pool", [&flags](const std::string& v) { flags.in.pool = v; },
         "Most module instances serving at once; more requests get status 500 (default 32)")
      ->type_name("N");
  app.add_option("--config", flags.config,
                 "File of 'key = value' lines with the same settings (drive, mount, codepage, "
                 "short-date, long-time, pool; '#' starts a comment line); the command line wins")
      ->type_name("FILE");
}

void add_operations_options(CLI::App& command, std::string& status_listen, std::string& error_log,
                            bool& look_every_time, std::size_t& look_memory, bool& site_gone_503) {
  command.add_flag("--look-every-time", look_every_time,
                   "Look at and read every site file on every request, as render does, "
                   "instead of answering repeated looks at unchanged files from the kernel's "
                   "change notices (inotify) and keeping what was read from them; for files "
                   "changed in ways that leave their identity (device, inode, size and times) as "
                   "it was, such as through a shared memory mapping");
  // Bound to a std::size_t, so text that is no unsigned integer fails the parse.
  command
      .add_option("--look-memory", look_memory,
                  "Bytes that every thread's remembered looks "
                  "take together at most; past it a thread forgets its own (default 4194304)")
      ->type_name("BYTES");
  command
      .add_option("--status-listen", status_listen,
                  "Answer GET /healthz and GET /metrics (Prometheus text) on this address of "
                  "its own, HOST:PORT or [V6ADDRESS]:PORT (default: none)")
      ->type_name("HOST:PORT")
      ->check(listen_address_check);
  command.add_flag("--site-gone-503", site_gone_503,
                   "While this host's last look, or a failed launch's own look, finds a suite's "
                   "INI file or site root gone (or not answering), answer that suite's launches "
                   "503 with Retry-After instead of the error page, so that a balancer without "
                   "health checks moves them to another host (default: off)");
  // The path is first tried when the runner opens the log, not during the parse.
  command
      .add_option("--error-log", error_log,
                  "Write the route and message of every launch that ended on the error page to "
                  "FILE (appended; reopened on SIGHUP), rate-limited under a flood (default: "
                  "standard error, without timestamps under systemd's journal)")
      ->type_name("FILE");
}

}  // namespace agn
