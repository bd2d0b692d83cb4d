/*
 * Turns the command line into one run of the module: an HTTP or FastCGI server, a single CGI
 * answer, an offline render of one URL, a version listing or a site check. run_cli binds the
 * options to local structs, parses, and dispatches to the function of the subcommand given. On
 * POSIX these functions first resolve the site options with the config file, then build the host
 * environment and, where pages are answered, the application on it. The two servers add an
 * operations object for the error log and counters, and block the stop signals before their
 * threads start. Bad options give exit status 2, a server's runtime errors 1.
 */
#include "hosts/cli.h"

#include <pthread.h>
#include <unistd.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include "config/site_config.h"
#ifndef _WIN32
#include "hosts/access_log.h"
#include "hosts/cgi_mapping.h"
#include "hosts/fcgi_server.h"
#include "hosts/http_server.h"
#endif
#include "hosts/error_log.h"
#include "hosts/metrics.h"
#include "hosts/request_mapping.h"
#include "hosts/site_check.h"
#include "hosts/socket_activation.h"
#include "hosts/status_server.h"

namespace agn {

namespace {

// The site options as CLI11 fills them; resolved with the config file after parsing.
struct site_flags {
  site_settings_input in;
  std::string config;
};

// with_mount is false for the FastCGI and CGI hosts, whose front server decides what reaches
// the program and says where the extension's address ends (SCRIPT_NAME).
void add_site_options(CLI::App& app, site_flags& flags, bool with_mount = true) {
  // Drives and mounts are lists, so each occurrence is held to one value. In "version --drive
  // D=/srv a.dll" the word a.dll stays a FILE; a list option that took extra arguments would
  // swallow it.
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
  // The options from here to --pool store through callbacks that run only when the option is
  // given, so an absent one leaves its field as initialised. The callbacks hold flags by
  // reference, so it must live until parsing is over.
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

site_options resolve(const site_flags& flags) {
  site_settings_input config;
  if (!flags.config.empty()) config = read_site_config_file(flags.config);
  return resolve_site_options(flags.in, config);
}

// Binary mode keeps the bytes as stored. An empty file makes the rdbuf insertion set failbit on
// text, but str still returns an empty string.
[[maybe_unused]] std::string read_whole_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw site_option_error("cannot read the file \"" + path + "\"");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The initialisers hold when an option is absent. For threads and public_port, 0 means not given;
// no user can ask for it, because their range checks start at 1.
struct serve_flags {
  std::string listen;  // none given: 127.0.0.1:8080, unless there are TLS listeners
  std::vector<std::string> tls_listen;
  std::string tls_cert;
  std::string tls_key;
  std::vector<std::string> trusted_proxies;
  unsigned public_port = 0;
  double drain_timeout = 10;
  unsigned threads = 0;
  double header_timeout = 10;
  double idle_timeout = 30;
  std::size_t max_connections = 1024;
  std::uint64_t body_limit = 1024 * 1024;
  std::string access_log;
  std::string demo_index;
  std::string status_listen;
  std::string error_log;
  bool look_every_time = false;
};

// Adding 0.5 before the truncating cast rounds to the nearest millisecond: 0.0126 seconds gives
// 12.6 + 0.5 = 13.1, so 13 ms. This works for zero and above, which the checks on the timeout
// options ensure.
[[maybe_unused]] std::chrono::milliseconds seconds_to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

struct fcgi_flags {
  std::string listen;
  // 0 means not given; fcgi then takes twice the pool, at most 1024: a pool of 32 gives 64
  // threads, one of 600 gives 1024 rather than 1200.
  unsigned threads = 0;
  std::string status_listen;
  std::string error_log;
  bool look_every_time = false;
};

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

#ifdef _WIN32
// On Windows IIS serves the module through AGnGener.dll (docs/IIS.md); the embedded server,
// FastCGI and CGI hosts wait on POSIX signals and sockets.
int posix_only(std::string_view command, std::ostream& err) {
  err << "agngener: " << command << " is not built for Windows; IIS serves AGnGener.dll"
      << std::endl;
  return 1;
}
int serve(const site_flags&, const serve_flags&, std::ostream&, std::ostream& err) {
  return posix_only("serve", err);
}
int fcgi(const site_flags&, const fcgi_flags&, std::ostream&, std::ostream& err) {
  return posix_only("fcgi", err);
}
// Standard output would carry the CGI response, so the refusal goes to std::cerr.
int cgi(const site_flags&, const char* const*, std::ostream&) {
  return posix_only("cgi", std::cerr);
}
#else
// The error log, the request counters and the status listener of serve and fcgi.
struct operations {
  std::unique_ptr<error_log> errors;
  // Updated from the servers' answer callbacks and read by the status listener, so it has to
  // outlive both.
  request_metrics metrics;

  // An error log that cannot be opened counts as a bad option: both servers build this object
  // outside their try block, so the converted error reaches run_cli and gives exit status 2.
  operations(const std::string& error_log_file, std::ostream& err) {
    try {
      errors = error_log::open(error_log_file, err);
    } catch (const std::runtime_error& e) {
      throw site_option_error(e.what());
    }
  }

  // What every host reports of the module and the error log; a host adds its own.
  metrics_gauges gauges(const web_application& app) const {
    metrics_gauges g;
    g.pool = app.pool_usage();
    g.caches = app.cache_counters();
    g.error_log_suppressed = errors->suppressed();
    return g;
  }

  // The status listener, started, when one is asked for; named on out. It must stop before
  // what gauges reads goes away, so the caller holds it after the server it observes.
  std::unique_ptr<status_server> listen(const std::string& address, const host_environment& env,
                                        std::function<metrics_gauges()> gauges, std::ostream& out) {
    if (address.empty()) return nullptr;
    // The listener calls these later. gauges is copied into the closure, but this object and env
    // are only referred to, so both must outlive the returned listener.
    status_sources sources{[this, gauges] { return metrics.exposition(gauges()); },
                           [&env] { return site_health(env); }};
    std::unique_ptr<status_server> status;
    try {
      status = std::make_unique<status_server>(address, std::move(sources));
    } catch (const std::invalid_argument& e) {
      // The callers' try blocks catch runtime_error, and invalid_argument is a logic_error that
      // would slip past them. Converted, a bad status address ends with a message and exit status
      // 1.
      throw std::runtime_error(e.what());
    }
    status->start();
    // Printed once start has returned, so a listener that failed to start is not announced. Both
    // servers flush out after their own start-up line.
    out << "agngener: status on " << status->base_address() << " (/healthz, /metrics)\n";
    return status;
  }
};

// SIGINT, SIGTERM and SIGHUP, blocked while this lives. Made before a server's threads start
// (they inherit the mask), so that only the main thread, waiting in wait, takes them.
class blocked_stop_signals {
 public:
  // pthread_sigmask changes the calling thread's mask, which threads created afterwards inherit;
  // threads already running keep theirs. The old mask is saved for the destructor.
  blocked_stop_signals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
  }
  // Puts back the whole saved mask, so a signal that was blocked before stays blocked. One still
  // pending is delivered here if the old mask lets it through.
  ~blocked_stop_signals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  blocked_stop_signals(const blocked_stop_signals&) = delete;
  blocked_stop_signals& operator=(const blocked_stop_signals&) = delete;

  // Returns on SIGINT or SIGTERM, named on err; on_hangup runs for each SIGHUP before.
  void wait(std::ostream& err, const std::function<void()>& on_hangup) const {
    // sigwait takes the signal synchronously, so on_hangup runs as ordinary code on this thread
    // and may open files or take locks, which a signal handler must not. SIGHUPs that arrive while
    // it runs stay pending and merge into one.
    int signal_number = 0;
    while (sigwait(&signals_, &signal_number) == 0 && signal_number == SIGHUP) on_hangup();
    err << "agngener: stopping on signal " << signal_number << std::endl;
  }

 private:
  // Both the blocked set and the set that wait takes from; sigwait needs its signals blocked, so
  // the two must stay the same.
  sigset_t signals_;
  sigset_t previous_;
};

// Option problems are raised before the last try block as site_option_error and give exit status
// 2; a runtime_error inside it gives 1. The order of declarations matters: log, ops, env and app
// come before the server, so they are destroyed after it and the references held by its callbacks
// stay valid.
int serve(const site_flags& site, const serve_flags& flags, std::ostream& out, std::ostream& err) {
  const site_options options = resolve(site);
  server_settings settings;
  try {
    // The default address applies only when neither kind of listener is named. --tls-listen alone
    // turns plain HTTP off; both options together give both listeners.
    if (!flags.listen.empty() || flags.tls_listen.empty()) {
      parse_listen_address(flags.listen.empty() ? "127.0.0.1:8080" : flags.listen, settings);
    } else {
      settings.listen_plain = false;
    }
    for (const auto& text : flags.tls_listen) {
      settings.tls_listen.push_back(parse_listen_address(text));
    }
  } catch (const std::invalid_argument& e) {
    throw site_option_error(e.what());
  }
  // One TLS listener is enough to need both files. This tests only that the options were given,
  // not what the files hold.
  if (!settings.tls_listen.empty() && (flags.tls_cert.empty() || flags.tls_key.empty())) {
    throw site_option_error("--tls-listen needs --tls-cert and --tls-key");
  }
  settings.tls_cert = flags.tls_cert;
  settings.tls_key = flags.tls_key;
  for (const auto& text : flags.trusted_proxies) {
    const auto range = parse_address_range(text);
    if (!range) {
      throw site_option_error("invalid trusted proxy \"" + text +
                              "\": give an IPv4 or IPv6 address, optionally /BITS");
    }
    settings.trusted_proxies.push_back(*range);
  }
  // The cast cannot cut the number, since the option accepts 1 to 65535. When it is absent the
  // setting is left alone.
  if (flags.public_port != 0) settings.public_port = static_cast<std::uint16_t>(flags.public_port);
  settings.drain_timeout = seconds_to_ms(flags.drain_timeout);
  settings.mounts = options.mounts;
  settings.threads = flags.threads;
  settings.header_timeout = seconds_to_ms(flags.header_timeout);
  settings.idle_timeout = seconds_to_ms(flags.idle_timeout);
  settings.max_connections = flags.max_connections;
  settings.body_limit = flags.body_limit;
  if (!flags.demo_index.empty()) settings.demo_index = read_whole_file(flags.demo_index);
  // Owns the log until serve returns; settings.log is only a raw pointer to it, left untouched
  // without --access-log.
  std::unique_ptr<access_log> log;
  if (!flags.access_log.empty()) {
    try {
      log = access_log::open(flags.access_log, out);
    } catch (const std::runtime_error& e) {
      throw site_option_error(e.what());
    }
    settings.log = log.get();
  }

  // Started by agngener.socket: the plain listener is the socket systemd hands over.
  settings.inherited_listener = inherited_listen_socket();
  operations ops(flags.error_log, err);
  settings.on_request = [&ops](const request_record& r) {
    record_answer(ops.metrics, ops.errors.get(), r.answer, r.status, r.duration);
  };
  // SIGHUP: both logs open their files again, for logrotate.
  settings.on_reload = [&ops, &log] {
    // log is null without --access-log, while the error log is opened in every run.
    if (log) log->reopen();
    ops.errors->reopen();
  };

  host_environment env = make_host_environment(options);
  // A server answers many requests: repeated looks at unchanged files come from the change
  // notices.
  env.files.follow_changes(!flags.look_every_time);
  web_application app(env, options.pool);
  try {
    // Destruction at the end of the block runs in reverse: first the status listener, whose gauges
    // read the server, then the server, last the signal mask. Destroying the server first would
    // let a metrics request reach a dead object.
    const blocked_stop_signals stop;
    http_server server(app, settings);
    const auto status = ops.listen(
        flags.status_listen, env,
        [&app, &server, &ops] {
          metrics_gauges g = ops.gauges(app);
          // The shared gauges hold no connection count, so this host adds its own. The status
          // listener is up before server.start is called, so this may be read that early.
          g.open_connections = server.open_connections();
          return g;
        },
        out);
    server.start();
    // Collected after start, so that port 0 shows as the port really bound. The plain address
    // comes first, then the TLS ones, each on its own line with the mounts repeated.
    std::vector<std::string> addresses;
    if (settings.listen_plain) addresses.push_back(server.base_address());
    for (auto& address : server.tls_base_addresses()) addresses.push_back(std::move(address));
    for (const auto& address : addresses) {
      out << "agngener: serving " << address << " mounts";
      for (const auto& mount : settings.mounts) out << ' ' << mount;
      out << '\n';
    }
    // wait blocks from here on; without the flush the start-up lines could sit in the buffer when
    // standard output is a pipe or a file.
    out.flush();
    // SIGHUP reloads (the TLS pair, and what the reload hook does) and serving goes on.
    stop.wait(err, [&server, &err] {
      // The line appears only when reload returns true; the wait goes on either way.
      if (server.reload(err)) err << "agngener: reloaded on signal " << SIGHUP << std::endl;
    });
    server.stop();
  } catch (const std::runtime_error& e) {
    err << "agngener: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

// Follows the pattern of serve with less to set up. The listen text is handed on unparsed, and
// there are no mounts to pass, because SCRIPT_NAME already says where the extension's address
// ends.
int fcgi(const site_flags& site, const fcgi_flags& flags, std::ostream& out, std::ostream& err) {
  const site_options options = resolve(site);
  fcgi_settings settings;
  settings.listen = flags.listen;
  // More threads than instances, so that a request beyond the pool gets the refusal page
  // rather than waiting in the listen queue.
  settings.threads = flags.threads != 0
                         ? flags.threads
                         : static_cast<unsigned>(std::min<std::size_t>(2 * options.pool, 1024));
  operations ops(flags.error_log, err);
  settings.on_answer = [&ops](const http_answer& answer, std::chrono::nanoseconds duration) {
    record_answer(ops.metrics, ops.errors.get(), &answer, answer.status, duration);
  };
  host_environment env = make_host_environment(options);
  env.files.follow_changes(!flags.look_every_time);
  web_application app(env, options.pool);
  // A front server that closes its end early must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // Declared before server and status, so that the threads of both inherit the blocked signals
    // and the mask comes back only after both are gone.
    const blocked_stop_signals stop;
    fcgi_server server(app, settings);
    const auto status = ops.listen(
        flags.status_listen, env, [&app, &ops] { return ops.gauges(app); }, out);
    server.start();
    out << "agngener: fastcgi on " << server.address() << std::endl;
    // SIGHUP: the error log opens its file again, for logrotate; serving goes on.
    stop.wait(err, [&ops] { ops.errors->reopen(); });
    server.stop();
  } catch (const std::runtime_error& e) {
    err << "agngener: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

// Answers one request and ends, so it sets up no counters, signal handling or change notices. The
// exit status is 0 even for an error page, whose code travels in the Status line.
int cgi(const site_flags& site, const char* const* environment, std::ostream& out) {
  const site_options options = resolve(site);
  web_application app(make_host_environment(options), options.pool);
  const request_data data = cgi_request(environment);
  const std::string bytes =
      cgi_answer_bytes(app.handle(data), !cgi_answer_without_body(data.method));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  return 0;
}

#endif

// The exit status speaks of the URL, not of the page: an unreadable URL gives 2, while an answer
// with an error status is written out and gives 0.
int render(const site_flags& site, const std::string& url, std::ostream& out, std::ostream& err) {
  const site_options options = resolve(site);
  web_application app(make_host_environment(options), options.pool);
  http_answer answer;
  try {
    answer = render_answer(app, options.mounts, url);
  } catch (const std::invalid_argument& e) {
    err << "agngener: cannot read the URL \"" << url << "\": " << e.what() << std::endl;
    return 2;
  }
  const std::string bytes = answer_bytes(answer, wire_options{});
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  return 0;
}

int version(const site_flags& site, const std::vector<std::string>& files, std::ostream& out) {
  const site_options options = resolve(site);
  const host_environment env = make_host_environment(options);
  int status = 0;
  for (const std::string& file : files) {
    // The module knows only absolute paths; an admin's relative path is taken from here.
    const bool windows_form = file.size() >= 2 && file[1] == ':';
    // Run from /srv, "lib/a.dll" becomes "/srv/lib/a.dll". "C:\a.dll" is kept because its second
    // character is a colon, and a leading slash or backslash also counts as absolute.
    const std::string path = windows_form || file.starts_with('/') || file.starts_with('\\')
                                 ? file
                                 : std::filesystem::absolute(file).string();
    // A failure takes the file's place on out instead of ending the loop, so the entries match the
    // files in order. status stays 1 after the first failure, even if later files succeed.
    try {
      out << app_version(env, path) << '\n';
    } catch (const std::exception& e) {
      out << e.what() << '\n';
      status = 1;
    }
  }
  out.flush();
  return status;
}

int check(const site_flags& site, bool json, std::ostream& out, std::ostream& err) {
  const site_options options = resolve(site);
  const host_environment env = make_host_environment(options);
  // A progress line only where a person watches it: the terminal behind standard error.
  const bool terminal = &err == &std::cerr && isatty(STDERR_FILENO) == 1;
  check_progress progress;
  // The carriage return goes back to the start of the line, so each count overwrites the last.
  if (terminal) {
    progress = [&err](std::size_t files) {
      err << "\rchecking: " << files << " files" << std::flush;
    };
  }
  const site_check_report report = check_site(env, progress);
  // Erases the progress line, so the last count is gone before the report appears on the same
  // terminal.
  if (terminal) err << "\r\033[K" << std::flush;
  if (json) {
    write_check_json(out, report);
  } else {
    write_check_table(out, report);
  }
  out.flush();
  return check_exit_status(report);
}

}  // namespace

http_answer render_answer(web_application& app, std::span<const std::string> mounts,
                          std::string_view url) {
  const absolute_url parsed = parse_absolute_url(url);
  return answer_request(
      app, route_request("GET", parsed.target, parsed.host_header, parsed.port, mounts));
}

site_options parse_site_arguments(const std::vector<std::string>& args) {
  CLI::App app{"site options"};
  site_flags flags;
  add_site_options(app, flags);
  std::vector<const char*> argv{"agngener"};
  // The pointers refer to the strings in args, which outlive the parse. CLI11 skips the first
  // entry as the program name, so args must hold only the options.
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // CLI11 raises help requests as ParseError too, so "--help" ends here as an error and prints
    // nothing.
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

  // The subcommands can share this because exactly one is given per run. Like the other option
  // targets it is bound by reference, so it is declared here to live through both the parse and
  // the dispatch.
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
  // The lower bound keeps 0 free to mean not given; the upper one lets serve narrow the value to
  // 16 bits.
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
    // app.exit prints the help or version text to out and returns 0 for it, while a real error
    // goes to err. CLI11's various error codes are folded into 2, as for other bad options.
    const int status = app.exit(e, out, err);
    return status == 0 ? 0 : 2;
  }

  try {
    if (*serve_cmd) return serve(site, serve_opts, out, err);
    if (*fcgi_cmd) return fcgi(site, fcgi_opts, out, err);
    if (*cgi_cmd) {
      // The parser lets extra words through for cgi, so they are judged here. With
      // GATEWAY_INTERFACE set, as a web server does, they are ignored; without it "agngener cgi
      // foo" fails with "unexpected arguments: foo" and status 2.
      if (!cgi_cmd->remaining().empty() && std::getenv("GATEWAY_INTERFACE") == nullptr) {
        throw site_option_error("unexpected arguments: " + cgi_cmd->remaining().front());
      }
      return cgi(site, environ, out);
    }
    if (*render_cmd) return render(site, url, out, err);
    if (*check_cmd) return check(site, check_json, out, err);
    // Reached only for version, since one subcommand is required and the others were tested above.
    // A new subcommand needs its own test before this line, or it would run version with no files.
    return version(site, files, out);
  } catch (const site_option_error& e) {
    err << "agngener: " << e.what() << std::endl;
    return 2;
  }
}

}  // namespace agn
