#include "cli/cli.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "cli/commands.h"

namespace agn {

namespace {

// with_mount is false for the FastCGI and CGI hosts, whose front server decides what reaches
// the program and says where the extension's address ends (SCRIPT_NAME).
void add_site_options(CLI::App& app, site_flags& flags, bool with_mount = true) {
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
  app.add_option_function<std::string>(
         "--pool", [&flags](const std::string& v) { flags.in.pool = v; },
         "Most module instances serving at once; more requests get status 500 (default 32)")
      ->type_name("N");
  app.add_option("--config", flags.config,
                 "File of 'key = value' lines with the same settings (drive, mount, codepage, "
                 "short-date, long-time, pool; '#' starts a comment line); the command line wins")
      ->type_name("FILE");
}

// The options of the administrator's view that serve and fcgi share.
void add_operations_options(CLI::App& command, std::string& status_listen, std::string& error_log,
                            bool& look_every_time) {
  command.add_flag("--look-every-time", look_every_time,
                   "Look at every site file on every request, instead of answering repeated "
                   "looks at unchanged files from the kernel's change notices (inotify); for "
                   "files changed in ways that send no notice, such as through a shared "
                   "memory mapping");
  command
      .add_option("--status-listen", status_listen,
                  "Answer GET /healthz and GET /metrics (Prometheus text) on this address of "
                  "its own, HOST:PORT or [V6ADDRESS]:PORT (default: none)")
      ->type_name("HOST:PORT");
  command
      .add_option("--error-log", error_log,
                  "Write the route and message of every launch that ended on the error page to "
                  "FILE (appended; reopened on SIGHUP), rate-limited under a flood (default: "
                  "standard error, without timestamps under systemd's journal)")
      ->type_name("FILE");
}

}  // namespace

site_options parse_site_arguments(const std::vector<std::string>& args) {
  CLI::App app{"site options"};
  site_flags flags;
  add_site_options(app, flags);
  std::vector<const char*> argv{"agngener"};
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    throw site_option_error(e.what());
  }
  return resolve(flags);
}

int run_cli(int argc, const char* const argv[], std::ostream& out, std::ostream& err) {
  CLI::App app{
      "agngener: serves the launch pages of the ERP and HR suites over HTTP, or renders one "
      "answer offline"};
  app.set_version_flag("--version", "agngener " + std::string(program_version),
                       "Print the program version and exit");
  app.require_subcommand(1);

  site_flags site;
  serve_flags serve_opts;
  CLI::App* serve_cmd = app.add_subcommand(
      "serve",
      "Serve the module over HTTP/1.1 until SIGINT or SIGTERM; a start-up line on "
      "standard output names the address (with the real port for port 0) and mounts");
  add_site_options(*serve_cmd, site);
  serve_cmd
      ->add_option("--listen", serve_opts.listen,
                   "Address to listen on, HOST:PORT or [V6ADDRESS]:PORT; port 0 picks a "
                   "free port (default 127.0.0.1:8080, none when --tls-listen is given)")
      ->type_name("HOST:PORT");
  serve_cmd
      ->add_option("--tls-listen", serve_opts.tls_listen,
                   "Address to serve HTTPS on, as --listen (repeatable); SERVER_PORT is the "
                   "port of the listener that accepted")
      ->type_name("HOST:PORT")
      ->type_size(1)
      ->allow_extra_args(false);
  serve_cmd
      ->add_option("--tls-cert", serve_opts.tls_cert,
                   "PEM certificate chain for --tls-listen (TLS 1.2 and 1.3); read again on "
                   "SIGHUP, the old pair staying when the new one is bad")
      ->type_name("FILE");
  serve_cmd->add_option("--tls-key", serve_opts.tls_key, "PEM private key for --tls-cert")
      ->type_name("FILE");
  serve_cmd
      ->add_option("--trusted-proxy", serve_opts.trusted_proxies,
                   "Reverse proxy address or network (repeatable, IPv4 or IPv6): from these "
                   "peers only, the host and port come from Forwarded (host=), else "
                   "X-Forwarded-Host and X-Forwarded-Port")
      ->type_name("ADDR[/BITS]")
      ->type_size(1)
      ->allow_extra_args(false);
  serve_cmd
      ->add_option("--public-port", serve_opts.public_port,
                   "SERVER_PORT for every request, whatever port it came in on")
      ->type_name("N")
      ->check(CLI::Range(1u, 65535u));
  serve_cmd
      ->add_option("--drain-timeout", serve_opts.drain_timeout,
                   "Seconds that a stop waits for the requests that have arrived to be "
                   "answered (default 10)")
      ->type_name("SECONDS")
      ->check(CLI::NonNegativeNumber);
  serve_cmd->add_option("--threads", serve_opts.threads, "Serving threads (default: one per core)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
  serve_cmd
      ->add_option("--header-timeout", serve_opts.header_timeout,
                   "Seconds in which a request's header, then its body, must arrive "
                   "(default 10)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  serve_cmd
      ->add_option("--idle-timeout", serve_opts.idle_timeout,
                   "Seconds a keep-alive connection may wait for its next request "
                   "(default 30)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  serve_cmd
      ->add_option("--max-connections", serve_opts.max_connections,
                   "Open connections at most; further ones are closed at once (default 1024)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1000000}));
  serve_cmd
      ->add_option("--body-limit", serve_opts.body_limit,
                   "Largest request body in bytes, read and ignored; larger ones get 413 "
                   "(default 1048576)")
      ->type_name("BYTES");
  serve_cmd
      ->add_option("--access-log", serve_opts.access_log,
                   "Write an access log in the Combined Log Format to FILE (appended), or to "
                   "standard output for -")
      ->type_name("FILE");
  add_operations_options(*serve_cmd, serve_opts.status_listen, serve_opts.error_log,
                         serve_opts.look_every_time);
  serve_cmd
      ->add_option("--demo-index", serve_opts.demo_index,
                   "Serve this HTML file's bytes as text/html at / (read at start-up)")
      ->type_name("FILE");

  fcgi_flags fcgi_opts;
  CLI::App* fcgi_cmd = app.add_subcommand(
      "fcgi",
      "Serve the module as a FastCGI responder until SIGINT or SIGTERM (libfcgi); the "
      "request is read from the CGI parameters SCRIPT_NAME, PATH_INFO, QUERY_STRING, "
      "HTTP_HOST and SERVER_PORT, so the front server decides what reaches the program");
  add_site_options(*fcgi_cmd, site, false);
  fcgi_cmd
      ->add_option("--listen", fcgi_opts.listen,
                   "HOST:PORT, [V6ADDRESS]:PORT (port 0 picks a free port) or unix:PATH; "
                   "without it, standard input must be a listening socket (spawn-fcgi, "
                   "mod_fcgid). A start-up line on standard output names the address")
      ->type_name("ADDRESS");
  fcgi_cmd
      ->add_option("--threads", fcgi_opts.threads,
                   "Requests served at once (default: twice the pool, so that requests "
                   "beyond the pool get the refusal page)")
      ->type_name("N")
      ->check(CLI::Range(1u, 4096u));
  fcgi_cmd
      ->add_option("--drain-timeout", fcgi_opts.drain_timeout,
                   "Seconds that a stop waits for the requests already accepted to be "
                   "answered; a request still held then has its connection closed (default 10)")
      ->type_name("SECONDS")
      ->check(CLI::NonNegativeNumber);
  add_operations_options(*fcgi_cmd, fcgi_opts.status_listen, fcgi_opts.error_log,
                         fcgi_opts.look_every_time);

  CLI::App* cgi_cmd = app.add_subcommand(
      "cgi",
      "Answer one request from the CGI environment (RFC 3875: SCRIPT_NAME, PATH_INFO, "
      "QUERY_STRING, HTTP_HOST, SERVER_PORT, REQUEST_METHOD) on standard output, Status "
      "line first");
  add_site_options(*cgi_cmd, site, false);
  // A server passes the words of a query without "=" as arguments (RFC 3875, 4.4); the
  // module reads QUERY_STRING, so under CGI they are ignored.
  cgi_cmd->allow_extras();

  std::string url;
  CLI::App* render_cmd = app.add_subcommand(
      "render",
      "Run one GET request through the module offline and write the answer as "
      "'curl -i' shows it (status line, headers, empty line, body) to standard output");
  add_site_options(*render_cmd, site);
  render_cmd
      ->add_option("URL", url,
                   "http[s]://HOST[:PORT]/MOUNT/PATHINFO[?QUERY]; the query is passed exactly "
                   "as written, Host is HOST[:PORT], the port 80 or 443 when absent")
      ->required();

  std::vector<std::string> files;
  CLI::App* version_cmd =
      app.add_subcommand("version",
                         "Print the version text of each file as the pages read it, or the failure "
                         "message, one line each (exit status 1 when any failed)");
  add_site_options(*version_cmd, site);
  version_cmd
      ->add_option("FILE", files, "POSIX paths, or Windows-form paths mapped through --drive")
      ->required();

  bool check_json = false;
  CLI::App* check_cmd = app.add_subcommand(
      "check",
      "Check the site as the module reads it: both INI files and site roots, the HR viewer "
      "type and discovery file, every component with its versions, companion, date stamp and "
      "the page each launch route gives, and the problems found (exit status 0 none, 1 "
      "problems, 2 an INI file that cannot be read at all)");
  add_site_options(*check_cmd, site);
  check_cmd->add_flag("--json", check_json,
                      "Write one JSON object; its \"problems\" array holds objects with "
                      "\"kind\", \"path\" and \"message\"");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e, out, err);
    return status == 0 ? 0 : 2;
  }

  try {
    if (*serve_cmd) return serve(site, serve_opts, out, err);
    if (*fcgi_cmd) return fcgi(site, fcgi_opts, out, err);
    if (*cgi_cmd) {
      if (!cgi_cmd->remaining().empty() && std::getenv("GATEWAY_INTERFACE") == nullptr) {
        throw site_option_error("unexpected arguments: " + cgi_cmd->remaining().front());
      }
      return cgi(site, environ, out);
    }
    if (*render_cmd) return render(site, url, out, err);
    if (*check_cmd) return check(site, check_json, out, err);
    return version(site, files, out);
  } catch (const site_option_error& e) {
    err << "agngener: " << e.what() << std::endl;
    return 2;
  }
}

}  // namespace agn
