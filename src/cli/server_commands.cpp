// The server subcommands serve, fcgi and cgi as the command line defines them: their options,
// and the checks that need more than one of them. The runners that they call wait on the
// system's signals and sockets: cli/posix/serve_commands.cpp, or cli/win32/ where they are
// not built.
#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "cli/commands.h"
#include "platform/exit_status.h"

namespace agn {

// Registers the options and returns the subcommand paired with its action. Nothing is served here:
// CLI11 fills the flags later, while it parses, and the action reads them after that. The caller's
// site, out and err are held by reference, so they must outlive the returned action.
subcommand add_serve_command(CLI::App& app, site_flags& site, std::ostream& out,
                             std::ostream& err) {
  // Shared ownership, because the options are bound to these fields and write to them after this
  // function has returned. The copy of the pointer in the action below keeps them alive until
  // serve has run.
  auto flags = std::make_shared<serve_flags>();
  CLI::App* command = app.add_subcommand(
      "serve",
      "Serve the module over HTTP/1.1 until SIGINT or SIGTERM; a start-up line on "
      "standard output names the address (with the real port for port 0) and mounts");
  add_site_options(*command, site);
  // No default is set on the option, since the one in the help text depends on whether
  // --tls-listen is given as well.
  command
      ->add_option("--listen", flags->listen,
                   "Address to listen on, HOST:PORT or [V6ADDRESS]:PORT; port 0 picks a "
                   "free port (default 127.0.0.1:8080, none when --tls-listen is given)")
      ->type_name("HOST:PORT")
      ->check(listen_address_check);
  // One value for each occurrence: without type_size(1) and allow_extra_args(false) a repeatable
  // option would also take the words that follow it. Two listeners are thus written as
  // --tls-listen A --tls-listen B. The pointer is kept for the table of needs below, as are those
  // of the four options after it.
  CLI::Option* tls_listen =
      command
          ->add_option("--tls-listen", flags->tls_listen,
                       "Address to serve HTTPS on, as --listen (repeatable); SERVER_PORT is the "
                       "port of the listener that accepted")
          ->type_name("HOST:PORT")
          ->type_size(1)
          ->allow_extra_args(false)
          ->check(listen_address_check);
  CLI::Option* tls_cert =
      command
          ->add_option("--tls-cert", flags->tls_cert,
                       "PEM certificate chain for --tls-listen (TLS 1.2 and 1.3); read again on "
                       "SIGHUP, the old pair staying when the new one is bad")
          ->type_name("FILE");
  CLI::Option* tls_key =
      command->add_option("--tls-key", flags->tls_key, "PEM private key for --tls-cert")
          ->type_name("FILE");
  CLI::Option* tls_ciphers =
      command
          ->add_option("--tls-ciphers", flags->tls_ciphers,
                       "TLS 1.2 cipher suites as an OpenSSL cipher list, in the order preferred "
                       "(default: ECDHE with AES-GCM or ChaCha20-Poly1305 only)")
          ->type_name("LIST");
  // Only these two exact texts pass, so a value such as 1.1 is refused while parsing, before the
  // action can run.
  CLI::Option* tls_min_version = command
                                     ->add_option("--tls-min-version", flags->tls_min_version,
                                                  "Oldest TLS version taken (default 1.2)")
                                     ->type_name("VERSION")
                                     ->check(CLI::IsMember({"1.2", "1.3"}));
  CLI::Option* hsts = command
                          ->add_option("--hsts", flags->hsts,
                                       "Strict-Transport-Security "
                                       "max-age on HTTPS answers (default: none)")
                          ->type_name("SECONDS");
  command
      ->add_option("--trusted-proxy", flags->trusted_proxies,
                   "Reverse proxy address or network (repeatable, IPv4 or IPv6): from these "
                   "peers only, the host and port come from Forwarded (host=), else "
                   "X-Forwarded-Host and X-Forwarded-Port")
      ->type_name("ADDR[/BITS]")
      ->type_size(1)
      ->allow_extra_args(false);
  // Port 0 is refused here though --listen takes it: there it asks for a free port, while this
  // number is told to requests as it stands.
  command
      ->add_option("--public-port", flags->public_port,
                   "SERVER_PORT for every request, whatever port it came in on")
      ->type_name("N")
      ->check(CLI::Range(1u, 65535u));
  // Zero is accepted, for a stop that does not wait; the header and idle timeouts below must be
  // greater than zero.
  command
      ->add_option("--drain-timeout", flags->drain_timeout,
                   "Seconds that a stop waits for the requests that have arrived to be "
                   "answered (default 10)")
      ->type_name("SECONDS")
      ->check(CLI::NonNegativeNumber);
  command->add_option("--threads", flags->threads, "Serving threads (default: one per core)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
  command
      ->add_option("--header-timeout", flags->header_timeout,
                   "Seconds in which a request's header, then its body, must arrive "
                   "(default 10)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  command
      ->add_option("--idle-timeout", flags->idle_timeout,
                   "Seconds a keep-alive connection may wait for its next request "
                   "(default 30)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  // Range converts the text to the type of its bounds, hence the explicit std::size_t. Zero is
  // refused here, while the limit per address below takes it to mean no limit of its own.
  command
      ->add_option("--max-connections", flags->max_connections,
                   "Open connections at most; further ones are closed at once (default: the "
                   "descriptor limit less 128)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1000000}));
  command
      ->add_option("--max-connections-per-address", flags->max_connections_per_address,
                   "Open connections from one client address (an IPv6 network, see "
                   "--ipv6-share-prefix) at most; a --trusted-proxy is outside it; 0: no limit "
                   "of its own (default 64)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{0}, std::size_t{1000000}));
  // An IPv6 address has 128 bits, so 128 counts each address by itself, and 64 lets all addresses
  // with the same first 64 bits share one count.
  command
      ->add_option("--ipv6-share-prefix", flags->ipv6_share_prefix,
                   "Leading bits by which IPv6 clients share one address's connections "
                   "(default 64)")
      ->type_name("BITS")
      ->check(CLI::Range(1u, 128u));
  command
      ->add_option("--body-limit", flags->body_limit,
                   "Largest request body in bytes, read and ignored; larger ones get 413 "
                   "(default 1048576)")
      ->type_name("BYTES");
  command
      ->add_option("--access-log", flags->access_log,
                   "Write an access log in the Combined Log Format to FILE (appended), or to "
                   "standard output for -")
      ->type_name("FILE");
  // fcgi calls the same helper with the fields of its own flags, so a change to these shared
  // options reaches both commands.
  add_operations_options(*command, flags->status_listen, flags->error_log, flags->look_every_time,
                         flags->look_memory, flags->site_gone_503);
  command
      ->add_option("--demo-index", flags->demo_index,
                   "Serve this HTML file's bytes as text/html at / (read at start-up)")
      ->type_name("FILE");
  // The text is stored as typed, URL and path together; this function does not split it. As with
  // --tls-listen, each occurrence takes one value.
  command
      ->add_option("--static", flags->static_mounts,
                   "Serve the files of folder PATH (or the one file PATH) at URL, GET and HEAD "
                   "only, nothing outside it, the type by the file's extension; for the site's "
                   "images and viewer that the pages name (repeatable; the longest URL wins)")
      ->type_name("URL=PATH")
      ->type_size(1)
      ->allow_extra_args(false);

  // Options that mean something only beside another.
  struct need {
    // Both pointers refer to options that the CLI::App owns, so the app must still exist when the
    // action runs.
    const CLI::Option* given;
    const CLI::Option* needed;
    std::string_view why;
  };
  // The size must match the rows: with a larger number the rest would be null pointers, which the
  // loop in the action would follow. Rows are tried in order and the first unmet need is the one
  // reported.
  const std::array<need, 5> needs = {{
      {tls_cert, tls_listen, "the certificate is for the HTTPS listeners"},
      {tls_key, tls_listen, "the key is for the HTTPS listeners"},
      {tls_ciphers, tls_listen, "the cipher suites are for the HTTPS listeners"},
      {tls_min_version, tls_listen, "the TLS version is for the HTTPS listeners"},
      {hsts, tls_listen, "Strict-Transport-Security goes on HTTPS answers"},
  }};
  // The table is local and is therefore copied into the action, as is the shared pointer to the
  // flags.
  return {command, [&site, flags, needs, &out, &err] {
            // This has to wait for the action, because before parsing every count() is still zero.
            for (const need& n : needs) {
              // With --tls-cert a.pem and no --tls-listen, the first row has counts 1 and 0, so
              // the message says that --tls-cert needs --tls-listen. With neither given, the row
              // is passed over.
              if (n.given->count() > 0 && n.needed->count() == 0) {
                err << "agngener: " << n.given->get_name() << " needs " << n.needed->get_name()
                    << ": " << n.why << "; add " << n.needed->get_name() << " HOST:PORT or drop "
                    << n.given->get_name() << std::endl;
                // Leaves before serve is called, so a usage mistake never gets as far as starting
                // the server.
                return exit_usage;
              }
            }
            return serve(site, *flags, out, err);
          }};
}

// Built like add_serve_command, with flags that the options and the action share. No option here
// depends on another, so the action goes straight to fcgi.
subcommand add_fcgi_command(CLI::App& app, site_flags& site, std::ostream& out, std::ostream& err) {
  auto flags = std::make_shared<fcgi_flags>();
  CLI::App* command = app.add_subcommand(
      "fcgi",
      "Serve the module as a FastCGI responder until SIGINT or SIGTERM; the "
      "request is read from the CGI parameters SCRIPT_NAME, PATH_INFO, QUERY_STRING, "
      "HTTP_HOST and SERVER_PORT, so the front server decides what reaches the program");
  add_site_options(*command, site, false);
  // The check differs from the one for serve because unix:PATH is an address here too. Leaving the
  // option out is not a mistake: it selects the socket on standard input.
  command
      ->add_option("--listen", flags->listen,
                   "HOST:PORT, [V6ADDRESS]:PORT (port 0 picks a free port) or unix:PATH; "
                   "without it, standard input must be a listening socket, as a FastCGI "
                   "process manager hands it over. A start-up line on standard output names "
                   "the address")
      ->type_name("ADDRESS")
      ->check(fcgi_address_check);
  // Threads may outnumber the pool on purpose: by the stated default a pool of 32 gets 64 threads,
  // and those beyond the pool can answer with the refusal page instead of leaving requests to
  // wait.
  command
      ->add_option("--threads", flags->threads,
                   "Requests served at once (default: twice the pool, so that requests "
                   "beyond the pool get the refusal page)")
      ->type_name("N")
      ->check(CLI::Range(1u, 4096u));
  command
      ->add_option("--drain-timeout", flags->drain_timeout,
                   "Seconds that a stop waits for the requests already accepted to be "
                   "answered; a request still held then has its connection closed (default 10)")
      ->type_name("SECONDS")
      ->check(CLI::NonNegativeNumber);
  add_operations_options(*command, flags->status_listen, flags->error_log, flags->look_every_time,
                         flags->look_memory, flags->site_gone_503);
  // The flags pointer is copied for the same reason as in serve: the options write to the object
  // after this function returns.
  return {command, [&site, flags, &out, &err] { return fcgi(site, *flags, out, err); }};
}

// Needs no flags object of its own, since the site options are its only ones and they go into the
// caller's site.
subcommand add_cgi_command(CLI::App& app, site_flags& site, std::ostream& out, std::ostream& err) {
  CLI::App* command = app.add_subcommand(
      "cgi",
      "Answer one request from the CGI environment (RFC 3875: SCRIPT_NAME, PATH_INFO, "
      "QUERY_STRING, HTTP_HOST, SERVER_PORT, REQUEST_METHOD) on standard output, Status "
      "line first");
  add_site_options(*command, site, false);
  // environ is the process's global environment, so it is not captured; it is read when the action
  // runs.
  return {command, [&site, &out, &err] { return cgi(site, environ, out, err); }};
}

}  // namespace agn
