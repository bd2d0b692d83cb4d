#include "cli/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "cli/commands.h"

namespace agn {

namespace {

// The first argument is compared with this list before CLI11 sees it, so a subcommand added in
// run_cli but not here is refused as unknown. The order is the one in which messages list the
// names, and it also settles ties between equally close suggestions.
constexpr std::string_view subcommand_names[] = {"serve",  "fcgi",    "cgi",
                                                 "render", "version", "check"};

std::string subcommand_list() {
  std::string list;
  for (std::string_view name : subcommand_names) {
    list += (list.empty() ? "" : ", ") + std::string(name);
  }
  return list;
}

// Insertions, deletions and substitutions that turn a into b.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the usual distance table is enough: after pass i, row[j] is the distance from the
  // first i characters of a to the first j of b.
  std::vector<std::size_t> row(b.size() + 1);
  // From an empty a, reaching the first j characters of b takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The value up and to the left, kept aside because row[j - 1] is overwritten before row[j]
    // needs it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The cheapest of dropping a character of a, inserting one of b, or going on from the
      // diagonal, which is free when the characters match. Two swapped letters count as two edits:
      // "sevre" to "serve" gives 2.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The candidate a mistyped word most likely meant: dashes aside, one that starts with the
// word or is at most two edits from it; a tie goes to the candidate written with dashes as
// the word is. None when nothing is that close.
std::optional<std::string> closest(std::string_view word,
                                   const std::vector<std::string>& candidates) {
  // For a word of dashes alone the search gives npos; the min turns that into the word's size, so
  // substr yields an empty view instead of throwing.
  const auto bare = [](std::string_view w) {
    return w.substr(std::min(w.find_first_not_of('-'), w.size()));
  };
  const std::string_view key = bare(word);
  // Every candidate starts with an empty key, so without this a bare "--" would be answered with
  // the first candidate.
  if (key.empty()) return std::nullopt;
  constexpr std::size_t most_edits = 2;
  std::optional<std::string> best;
  // With two edits allowed this is 6. Two edits and differing dashes score 5 and still get in;
  // three edits score at least 6 and don't.
  std::size_t best_score = 2 * most_edits + 2;  // what no candidate close enough reaches
  for (const std::string& candidate : candidates) {
    const std::string_view other = bare(candidate);
    // A word cut short counts as no edits however much is missing: "ver" matches "version" at 0,
    // though four letters are lacking.
    const std::size_t edits = other.starts_with(key) ? 0 : edit_distance(key, other);
    const bool same_dashes = word.starts_with('-') == candidate.starts_with('-');
    // Edits are doubled so that the dashes weigh less than one edit and decide only between equal
    // distances. "--vers" scores 0 for "--version" and 1 for "version".
    const std::size_t score = 2 * edits + (same_dashes ? 0 : 1);
    // Strictly less, so the earlier of two equal candidates stays: "c" suggests "cgi", not
    // "check".
    if (score < best_score) {
      best = candidate;
      best_score = score;
    }
  }
  return best;
}

// The hint brings its own leading space and is empty when nothing is close, so callers can append
// it without a test.
std::string did_you_mean(std::string_view word, const std::vector<std::string>& candidates) {
  const auto meant = closest(word, candidates);
  return meant ? " (did you mean \"" + *meant + "\"?)" : std::string();
}

// What the first argument must be: a subcommand, or --help or --version. A message for
// anything else, empty when it is one of them.
std::string first_word_mistake(int argc, const char* const argv[]) {
  // Since the first word has to be a subcommand or one of these flags, an option written before
  // the subcommand is refused here. Later code relies on that: it takes argv[1] for the
  // subcommand's name.
  const std::string told = "agngener: ";
  const std::string which =
      "the subcommands are " + subcommand_list() + " (agngener --help tells what each does)";
  // This return also guarantees run_cli that argv[1] exists once no mistake was reported.
  if (argc < 2) return told + "a subcommand is required: " + which;
  const std::string_view word = argv[1];
  // These words pass through to the parser, which answers them by throwing CLI::Success.
  if (word == "--help" || word == "-h" || word == "--version") return {};
  for (std::string_view name : subcommand_names) {
    if (word == name) return {};
  }
  std::vector<std::string> candidates(std::begin(subcommand_names), std::end(subcommand_names));
  // "version" and "--version" are now both candidates, and the dashes of the typed word choose
  // between them.
  candidates.insert(candidates.end(), {"--help", "--version"});
  const std::string kind = word.starts_with('-') ? "unknown option \"" : "unknown subcommand \"";
  return told + kind + std::string(word) + "\"" + did_you_mean(word, candidates) + "; " + which;
}

// An argument a subcommand does not take: the first word that names no option of it, with
// the option it most likely meant, or else the first word it has no place for.
std::string extras_mistake(const CLI::App& command, int argc, const char* const argv[]) {
  // get_lnames gives long names without their dashes, so they are put back for comparing with the
  // words as typed. A positional argument has no long name and adds nothing.
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  const std::string name = command.get_name();
  const std::string help = " (agngener " + name + " --help lists what it takes)";
  // Words 0 and 1 are the program and the subcommand.
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    // A lone "-" is an ordinary value, such as standard output for --access-log, and is not judged
    // as an option.
    if (!word.starts_with('-') || word == "-") continue;
    // Cuts off a value joined with "=": "--lisen=:80" is looked up as "--lisen" and gets
    // "--listen" suggested. Without "=", find gives npos and the whole word is kept.
    const std::string_view option = word.substr(0, word.find('='));
    if (std::find(names.begin(), names.end(), option) != names.end()) continue;
    return "agngener: unknown option \"" + std::string(option) + "\" for " + name +
           did_you_mean(option, names) + help;
  }
  // Reached when every dashed word names a known option, so what the parser left over is a plain
  // word: "agngener serve foo" is told that serve has no place for "foo".
  const auto extras = command.remaining();
  return "agngener: " + name + " has no place for \"" + (extras.empty() ? "" : extras.front()) +
         "\"" + help;
}

// A CLI11 validator returns an empty string for a good value and the error text for a bad one. It
// runs during parsing, so a malformed address ends the program before any command starts.
const CLI::Validator listen_address_check(listen_address_mistake, "", "listen address");

const CLI::Validator fcgi_address_check(fcgi_address_mistake, "", "fcgi address");

// Under CGI (RFC 3875, 4.4) a server may pass the words of a query that holds no "=" as
// arguments after the program's own. Those words are the request's, never options: when the
// arguments end with them, they are cut off before parsing, whatever they look like.
int without_query_words(int argc, const char* const argv[]) {
  // Returns the argument count to parse: argc itself unless the arguments end with exactly the
  // words of the query. A missing or empty query, one with "=", or an environment without
  // GATEWAY_INTERFACE leaves the count alone.
  const char* query = std::getenv("QUERY_STRING");
  if (std::getenv("GATEWAY_INTERFACE") == nullptr || query == nullptr || *query == '\0' ||
      std::string_view(query).find('=') != std::string_view::npos) {
    return argc;
  }
  // Starts with one empty word so that words.back() is valid from the first character. The query
  // "a+b%20c" becomes the two words "a" and "b c".
  std::vector<std::string> words{std::string()};
  for (const char* c = query; *c != '\0'; ++c) {
    // The terminating zero counts as no hex digit too. With the short-circuit test below, a "%" at
    // the very end therefore stops at c[1] and c[2] is not read past the string; such a "%" is
    // kept literally.
    const auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    if (*c == '+') {
      words.emplace_back();
    } else if (*c == '%' && hex(c[1]) >= 0 && hex(c[2]) >= 0) {
      words.back() += static_cast<char>(hex(c[1]) * 16 + hex(c[2]));
      // The loop's own step skips the third character of the escape.
      c += 2;
    } else {
      words.back() += *c;
    }
  }
  // Where the query words would begin if they came last. A value below 2 would cut into the
  // program name or the subcommand, so nothing is cut then. For "agngener cgi --help" with the
  // query "--help", argc is 3, first is 2, and the parser sees only "agngener cgi".
  const int first = argc - static_cast<int>(words.size());
  if (first < 2) return argc;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // A single difference means that these are the program's own arguments, and all of them stay.
    if (words[i] != argv[first + static_cast<int>(i)]) return argc;
  }
  return first;
}

// with_mount is false for the FastCGI and CGI hosts, whose front server decides what reaches
// the program and says where the extension's address ends (SCRIPT_NAME).
void add_site_options(CLI::App& app, site_flags& flags, bool with_mount = true) {
  // Parsing writes into flags by reference, so flags must outlive the parse. Each --drive takes
  // exactly one value per use; otherwise an option that fills a list would also swallow the plain
  // words after it, such as the FILE arguments of "version --drive X=/srv a.ocx b.ocx".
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
  // The callback runs only when the option was given; without it the member keeps its initial
  // state. The same holds for the three options below.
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
  // Parsing only stores the file's name; the file is not opened at this point.
  app.add_option("--config", flags.config,
                 "File of 'key = value' lines with the same settings (drive, mount, codepage, "
                 "short-date, long-time, pool; '#' starts a comment line); the command line wins")
      ->type_name("FILE");
}

// The options of the administrator's view that serve and fcgi share.
void add_operations_options(CLI::App& command, std::string& status_listen, std::string& error_log,
                            bool& look_every_time, std::size_t& look_memory) {
  command.add_flag("--look-every-time", look_every_time,
                   "Look at and read every site file on every request, as render does, "
                   "instead of answering repeated looks at unchanged files from the kernel's "
                   "change notices (inotify) and keeping what was read from them; for files "
                   "changed in ways that leave their identity (device, inode, size and times) as "
                   "it was, such as through a shared memory mapping");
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
  command
      .add_option("--error-log", error_log,
                  "Write the route and message of every launch that ended on the error page to "
                  "FILE (appended; reopened on SIGHUP), rate-limited under a flood (default: "
                  "standard error, without timestamps under systemd's journal)")
      ->type_name("FILE");
}

}  // namespace

// For callers that have site options without a subcommand. The returned options come from resolve,
// the flags themselves being local to this call.
site_options parse_site_arguments(const std::vector<std::string>& args) {
  CLI::App app{"site options"};
  site_flags flags;
  add_site_options(app, flags);
  // CLI11 takes element 0 for the program's name and skips it, so a name must stand there or the
  // first real argument would be lost.
  std::vector<const char*> argv{"agngener"};
  // The pointers borrow from args, which outlives the parse.
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // CLI11's help request is a ParseError as well, so "--help" among these arguments also ends as
    // a site_option_error.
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
      ->type_name("HOST:PORT")
      ->check(listen_address_check);
  CLI::Option* tls_listen =
      serve_cmd
          ->add_option("--tls-listen", serve_opts.tls_listen,
                       "Address to serve HTTPS on, as --listen (repeatable); SERVER_PORT is the "
                       "port of the listener that accepted")
          ->type_name("HOST:PORT")
          ->type_size(1)
          ->allow_extra_args(false)
          ->check(listen_address_check);
  CLI::Option* tls_cert =
      serve_cmd
          ->add_option("--tls-cert", serve_opts.tls_cert,
                       "PEM certificate chain for --tls-listen (TLS 1.2 and 1.3); read again on "
                       "SIGHUP, the old pair staying when the new one is bad")
          ->type_name("FILE");
  CLI::Option* tls_key =
      serve_cmd->add_option("--tls-key", serve_opts.tls_key, "PEM private key for --tls-cert")
          ->type_name("FILE");
  CLI::Option* tls_ciphers =
      serve_cmd
          ->add_option("--tls-ciphers", serve_opts.tls_ciphers,
                       "TLS 1.2 cipher suites as an OpenSSL cipher list, in the order preferred "
                       "(default: ECDHE with AES-GCM or ChaCha20-Poly1305 only)")
          ->type_name("LIST");
  CLI::Option* tls_min_version = serve_cmd
                                     ->add_option("--tls-min-version", serve_opts.tls_min_version,
                                                  "Oldest TLS version taken (default 1.2)")
                                     ->type_name("VERSION")
                                     ->check(CLI::IsMember({"1.2", "1.3"}));
  CLI::Option* hsts = serve_cmd
                          ->add_option("--hsts", serve_opts.hsts,
                                       "Strict-Transport-Security "
                                       "max-age on HTTPS answers (default: none)")
                          ->type_name("SECONDS");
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
                   "Open connections at most; further ones are closed at once (default: the "
                   "descriptor limit less 128)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1000000}));
  serve_cmd
      ->add_option("--max-connections-per-address", serve_opts.max_connections_per_address,
                   "Open connections from one client address (an IPv6 network, see "
                   "--ipv6-share-prefix) at most; a --trusted-proxy is outside it; 0: no limit "
                   "of its own (default 64)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{0}, std::size_t{1000000}));
  serve_cmd
      ->add_option("--ipv6-share-prefix", serve_opts.ipv6_share_prefix,
                   "Leading bits by which IPv6 clients share one address's connections "
                   "(default 64)")
      ->type_name("BITS")
      ->check(CLI::Range(1u, 128u));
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
                         serve_opts.look_every_time, serve_opts.look_memory);
  serve_cmd
      ->add_option("--demo-index", serve_opts.demo_index,
                   "Serve this HTML file's bytes as text/html at / (read at start-up)")
      ->type_name("FILE");
  serve_cmd
      ->add_option("--static", serve_opts.static_mounts,
                   "Serve the files of folder PATH (or the one file PATH) at URL, GET and HEAD "
                   "only, nothing outside it, the type by the file's extension; for the site's "
                   "images and viewer that the pages name (repeatable; the longest URL wins)")
      ->type_name("URL=PATH")
      ->type_size(1)
      ->allow_extra_args(false);

  fcgi_flags fcgi_opts;
  CLI::App* fcgi_cmd = app.add_subcommand(
      "fcgi",
      "Serve the module as a FastCGI responder until SIGINT or SIGTERM; the "
      "request is read from the CGI parameters SCRIPT_NAME, PATH_INFO, QUERY_STRING, "
      "HTTP_HOST and SERVER_PORT, so the front server decides what reaches the program");
  add_site_options(*fcgi_cmd, site, false);
  fcgi_cmd
      ->add_option("--listen", fcgi_opts.listen,
                   "HOST:PORT, [V6ADDRESS]:PORT (port 0 picks a free port) or unix:PATH; "
                   "without it, standard input must be a listening socket, as a FastCGI "
                   "process manager hands it over. A start-up line on standard output names "
                   "the address")
      ->type_name("ADDRESS")
      ->check(fcgi_address_check);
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
                         fcgi_opts.look_every_time, fcgi_opts.look_memory);

  CLI::App* cgi_cmd = app.add_subcommand(
      "cgi",
      "Answer one request from the CGI environment (RFC 3875: SCRIPT_NAME, PATH_INFO, "
      "QUERY_STRING, HTTP_HOST, SERVER_PORT, REQUEST_METHOD) on standard output, Status "
      "line first");
  add_site_options(*cgi_cmd, site, false);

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

  if (const std::string mistake = first_word_mistake(argc, argv); !mistake.empty()) {
    err << mistake << std::endl;
    return 2;
  }
  const int own_argc = std::string_view(argv[1]) == "cgi" ? without_query_words(argc, argv) : argc;
  try {
    app.parse(own_argc, argv);
  } catch (const CLI::ExtrasError& e) {
    const auto commands = app.get_subcommands();
    if (commands.empty()) {
      err << "agngener: " << e.what() << " (agngener --help lists what it takes)" << std::endl;
    } else {
      err << extras_mistake(*commands.front(), own_argc, argv) << std::endl;
    }
    return 2;
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    err << "agngener: " << e.what() << " (agngener " << argv[1] << " --help lists what it takes)"
        << std::endl;
    return 2;
  }

  // Options that mean something only beside another.
  const struct {
    const CLI::Option* given;
    const CLI::Option* needed;
    std::string_view why;
  } needs[] = {
      {tls_cert, tls_listen, "the certificate is for the HTTPS listeners"},
      {tls_key, tls_listen, "the key is for the HTTPS listeners"},
      {tls_ciphers, tls_listen, "the cipher suites are for the HTTPS listeners"},
      {tls_min_version, tls_listen, "the TLS version is for the HTTPS listeners"},
      {hsts, tls_listen, "Strict-Transport-Security goes on HTTPS answers"},
  };
  for (const auto& need : needs) {
    if (need.given->count() > 0 && need.needed->count() == 0) {
      err << "agngener: " << need.given->get_name() << " needs " << need.needed->get_name() << ": "
          << need.why << "; add " << need.needed->get_name() << " HOST:PORT or drop "
          << need.given->get_name() << std::endl;
      return 2;
    }
  }

  try {
    if (*serve_cmd) return serve(site, serve_opts, out, err);
    if (*fcgi_cmd) return fcgi(site, fcgi_opts, out, err);
    if (*cgi_cmd) return cgi(site, environ, out);
    if (*render_cmd) return render(site, url, out, err);
    if (*check_cmd) return check(site, check_json, out, err);
    return version(site, files, out);
  } catch (const site_option_error& e) {
    err << "agngener: " << e.what() << std::endl;
    return 2;
  }
}

}  // namespace agn
