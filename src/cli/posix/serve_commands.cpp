// serve, fcgi and cgi: the hosts that wait on POSIX signals and sockets, with the error log,
// the request counters and the status listener that serve and fcgi share.
#include <pthread.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include "cache/file_caches.h"
#include "cli/commands.h"
#include "config/site_config.h"
#include "hosts/common/cgi_mapping.h"
#include "hosts/common/held_threads.h"
#include "hosts/common/listen_address.h"
#include "hosts/common/posix/socket_activation.h"
#include "hosts/common/request_mapping.h"
#include "hosts/fcgi/fcgi_server.h"
#include "hosts/http/access_log.h"
#include "hosts/http/http_server.h"
#include "ops/error_log.h"
#include "ops/metrics.h"
#include "ops/site_watch.h"
#include "ops/status_server.h"
#include "platform/exit_status.h"

namespace agn {

namespace {

std::string read_whole_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw site_option_error("cannot read the file \"" + path + "\"");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The error log, the request counters and the status listener of serve and fcgi.
struct server_operations {
  std::unique_ptr<error_log> errors;
  request_metrics metrics;

  server_operations(const std::string& error_log_file, std::ostream& err) {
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
  // what gauges reads goes away, so the caller holds it after the server it observes. Its
  // health and the site it shows are the watch's last look, never a look of its own.
  std::unique_ptr<status_server> listen(const std::string& address, const site_watch& watch,
                                        std::function<metrics_gauges()> gauges, std::ostream& out) {
    if (address.empty()) return nullptr;
    status_sources sources{[this, gauges, &watch] {
                             metrics_gauges g = gauges();
                             g.site = watch.now();
                             return metrics.exposition(g);
                           },
                           [&watch] { return watch.problem(); },
                           [&watch] { return watch.site_line(); }};
    auto status = std::make_unique<status_server>(address, std::move(sources));
    status->start();
    out << "agngener: status on " << status->base_address() << " (/healthz, /metrics)\n";
    return status;
  }
};

// The looks at the site once the listeners are up: the health looks, when the status listener
// or --site-gone-503 asks for them, and the start-up look. A server starts without the INI
// files or site roots, which may come later (an edited INI file counts at once), but says what
// is missing, so that nobody wonders why every launch answers the error page; a share that does
// not answer delays neither the listeners nor that warning past its deadline.
std::unique_ptr<start_up_look> look_at_site_beside_serving(site_watch& watch, bool watched,
                                                           const host_environment& env,
                                                           std::ostream& err) {
  if (watched) watch.start();
  return std::make_unique<start_up_look>(env, err);
}

// SIGINT, SIGTERM and SIGHUP, blocked while this lives. Made before a server's threads start
// (they inherit the mask), so that only the main thread, waiting in wait, takes them.
class blocked_stop_signals {
 public:
  blocked_stop_signals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
  }
  ~blocked_stop_signals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  blocked_stop_signals(const blocked_stop_signals&) = delete;
  blocked_stop_signals& operator=(const blocked_stop_signals&) = delete;

  // Returns on SIGINT or SIGTERM, named on err; on_hangup runs for each SIGHUP before.
  void wait(std::ostream& err, const std::function<void()>& on_hangup) const {
    int signal_number = 0;
    while (sigwait(&signals_, &signal_number) == 0 && signal_number == SIGHUP) on_hangup();
    err << "agngener: stopping on signal " << signal_number << std::endl;
  }

 private:
  sigset_t signals_;
  sigset_t previous_;
};

// serve and fcgi alike: follow the change notices and keep what was read from unchanged
// files, or (--look-every-time) look at and read every file on every request, as render does.
void follow_or_read_every_time(host_environment& env, bool every_time, std::size_t look_memory) {
  file_system::set_look_memory(look_memory);
  env.files.follow_changes(!every_time);
  if (every_time) env.caches = file_caches::reading_every_time();
}

// serve and fcgi alike, once stopped: the exit status, or the end of the process where a
// request is still held by a hung file read on a thread that comes back to the module and
// the hooks whenever the read returns (the process ends here, destroying nothing).
// A request still held by a hung file read is on a thread that comes back to the module and
// the hooks whenever the read returns: the process then ends here, destroying nothing.
int end_of_server(server_operations& ops, std::ostream& out, std::ostream& err) {
  held_threads::end_process_if_left(exit_done, [&] {
    ops.errors->flush();
    out.flush();
    err.flush();
  });
  return exit_done;
}

}  // namespace

std::string listen_address_mistake(const std::string& text) {
  try {
    parse_listen_address(text);
    return {};
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

std::string fcgi_address_mistake(const std::string& text) {
  if (!text.starts_with("unix:")) return listen_address_mistake(text);
  const std::size_t longest = sizeof(sockaddr_un::sun_path) - 1;
  if (text.size() > 5 && text.size() - 5 <= longest) return {};
  return "invalid Unix socket path \"" + text.substr(5) + "\": give unix:PATH, at most " +
         std::to_string(longest) + " bytes, such as unix:/run/agngener/fcgi.sock";
}

int serve(const site_flags& site, const serve_flags& flags, std::ostream& out, std::ostream& err) {
  const site_options options = resolve(site);
  http_server_settings settings;
  // The addresses were checked as the command line was read.
  if (!flags.listen.empty() || flags.tls_listen.empty()) {
    parse_listen_address(flags.listen.empty() ? "127.0.0.1:8080" : flags.listen, settings);
  } else {
    settings.listen_plain = false;
  }
  for (const auto& text : flags.tls_listen) {
    settings.tls_listen.push_back(parse_listen_address(text));
  }
  if (!settings.tls_listen.empty() && (flags.tls_cert.empty() || flags.tls_key.empty())) {
    throw site_option_error(
        "--tls-listen needs --tls-cert and --tls-key: give the PEM certificate chain with "
        "--tls-cert FILE and its private key with --tls-key FILE, or drop --tls-listen to "
        "serve plain HTTP on --listen");
  }
  // A file that cannot be opened is a bad value; one that is no PEM pair fails at start.
  for (const auto& [option, file] :
       {std::pair{"--tls-cert", &flags.tls_cert}, std::pair{"--tls-key", &flags.tls_key}}) {
    if (!file->empty() && !std::ifstream(*file, std::ios::binary)) {
      throw site_option_error("cannot read the file \"" + *file + "\" of " + option + ": " +
                              std::strerror(errno));
    }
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
  if (flags.public_port != 0) settings.public_port = static_cast<std::uint16_t>(flags.public_port);
  settings.drain_timeout = seconds_to_ms(flags.drain_timeout);
  settings.mounts = options.mounts;
  settings.threads = flags.threads;
  settings.header_timeout = seconds_to_ms(flags.header_timeout);
  settings.idle_timeout = seconds_to_ms(flags.idle_timeout);
  settings.max_connections = flags.max_connections;
  settings.max_connections_per_address = flags.max_connections_per_address;
  settings.ipv6_share_prefix = flags.ipv6_share_prefix;
  settings.tls_ciphers = flags.tls_ciphers;
  settings.tls_min_version = flags.tls_min_version;
  settings.hsts_seconds = flags.hsts;
  settings.body_limit = flags.body_limit;
  if (!flags.demo_index.empty()) settings.demo_index = read_whole_file(flags.demo_index);
  try {
    std::vector<static_mount> statics;
    for (const auto& text : flags.static_mounts) statics.push_back(parse_static_mount(text));
    settings.statics = static_files(statics);
  } catch (const std::invalid_argument& e) {
    throw site_option_error(e.what());
  }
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
  server_operations ops(flags.error_log, err);
  settings.on_request = [&ops](const request_record& r) {
    record_answer(ops.metrics, ops.errors.get(), r.answer, r.status, r.duration);
  };
  settings.on_stall = [&ops](std::string_view message) { ops.errors->failure("host", message); };
  // SIGHUP: both logs open their files again, for logrotate.
  settings.on_reload = [&ops, &log] {
    if (log) log->reopen();
    ops.errors->reopen();
  };

  host_environment env = make_host_environment(options);
  // A server answers many requests: repeated looks at unchanged files come from the change
  // notices, unless every file is to be looked at and read every time.
  follow_or_read_every_time(env, flags.look_every_time, flags.look_memory);
  web_application app(env, options.pool);
  try {
    // Before the looks' threads start, which inherit the mask (and may start the change
    // watch's thread).
    const blocked_stop_signals stop;
    http_server server(app, settings);
    site_watch watch(env);
    if (flags.site_gone_503) watch.answer_gone_launches(app);
    const auto status = ops.listen(
        flags.status_listen, watch,
        [&app, &server, &ops] {
          metrics_gauges g = ops.gauges(app);
          g.open_connections = server.open_connections();
          const http_server::stall_counts stalls = server.stalls();
          g.held = metrics_gauges::held_requests{stalls.held, stalls.handovers};
          return g;
        },
        out);
    server.start();
    std::vector<std::string> addresses;
    if (settings.listen_plain) addresses.push_back(server.base_address());
    for (auto& address : server.tls_base_addresses()) addresses.push_back(std::move(address));
    for (const auto& address : addresses) {
      out << "agngener: serving " << address << " mounts";
      for (const auto& mount : settings.mounts) out << ' ' << mount;
      out << '\n';
    }
    out.flush();
    const auto look = look_at_site_beside_serving(
        watch, !flags.status_listen.empty() || flags.site_gone_503, env, err);
    // SIGHUP reloads (the TLS pair, and what the reload hook does) and serving goes on.
    stop.wait(err, [&server, &err] {
      if (server.reload(err)) err << "agngener: reloaded on signal " << SIGHUP << std::endl;
    });
    server.stop();
  } catch (const std::runtime_error& e) {
    err << "agngener: " << e.what() << std::endl;
    return exit_failed;
  }
  return end_of_server(ops, out, err);
}

int fcgi(const site_flags& site, const fcgi_flags& flags, std::ostream& out, std::ostream& err) {
  const site_options options = resolve(site);
  fcgi_settings settings;
  settings.listen = flags.listen;
  // More threads than instances, so that a request beyond the pool gets the refusal page
  // rather than waiting in the listen queue.
  settings.threads = flags.threads != 0
                         ? flags.threads
                         : static_cast<unsigned>(std::min<std::size_t>(2 * options.pool, 1024));
  settings.drain_timeout = seconds_to_ms(flags.drain_timeout);
  server_operations ops(flags.error_log, err);
  settings.on_answer = [&ops](const http_answer& answer, std::chrono::nanoseconds duration) {
    record_answer(ops.metrics, ops.errors.get(), &answer, answer.status, duration);
  };
  host_environment env = make_host_environment(options);
  follow_or_read_every_time(env, flags.look_every_time, flags.look_memory);
  web_application app(env, options.pool);
  // A front server that closes its end early must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const blocked_stop_signals stop;
    std::optional<fcgi_server> opened;
    try {
      opened.emplace(app, settings);
    } catch (const std::runtime_error& e) {
      if (!flags.listen.empty()) throw;
      throw std::runtime_error(
          std::string(e.what()) +
          ": without --listen, standard input must be the listening socket that a FastCGI "
          "process manager hands over; give --listen HOST:PORT or --listen unix:PATH to open "
          "one");
    }
    fcgi_server& server = *opened;
    site_watch watch(env);
    if (flags.site_gone_503) watch.answer_gone_launches(app);
    const auto status = ops.listen(
        flags.status_listen, watch, [&app, &ops] { return ops.gauges(app); }, out);
    server.start();
    out << "agngener: fastcgi on " << server.address() << std::endl;
    const auto look = look_at_site_beside_serving(
        watch, !flags.status_listen.empty() || flags.site_gone_503, env, err);
    // SIGHUP: the error log opens its file again, for logrotate; serving goes on.
    stop.wait(err, [&ops] { ops.errors->reopen(); });
    server.stop();
  } catch (const std::runtime_error& e) {
    err << "agngener: " << e.what() << std::endl;
    return exit_failed;
  }
  return end_of_server(ops, out, err);
}

int cgi(const site_flags& site, const char* const* environment, std::ostream& out,
        std::ostream& err) {
  bool from_a_server = false;
  for (const char* const* variable = environment; *variable != nullptr; ++variable) {
    from_a_server = from_a_server || std::string_view(*variable).starts_with("GATEWAY_INTERFACE=");
  }
  if (!from_a_server) {
    err << "agngener: cgi answers one request that a web server hands it in the CGI "
           "environment, and GATEWAY_INTERFACE is not set: let the web server run agngener "
           "cgi as a CGI program (docs/DEPLOY.md), or see a page by hand with agngener render "
           "URL"
        << std::endl;
    return exit_usage;
  }
  const site_options options = resolve(site);
  web_application app(make_host_environment(options), options.pool);
  const request_data data = cgi_request(environment);
  const std::string bytes =
      cgi_answer_bytes(app.handle(data), !cgi_answer_without_body(data.method));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  return exit_done;
}

}  // namespace agn
