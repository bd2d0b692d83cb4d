// The portable runners: render, version and check, built for every system.
#include "cli/commands.h"

#include <filesystem>
#include <iostream>

#include "check/site_check.h"
#include "cli/cli.h"
#include "config/site_config.h"
#include "hosts/common/request_mapping.h"
#include "platform/standard_streams.h"

namespace agn {

// With no config path given, config stays without any value, so only the command line and the
// defaults count. An unreadable file or a bad line throws before any option is merged.
site_options resolve(const site_flags& flags) {
  site_option_texts config;
  if (!flags.config.empty()) config = read_site_config_file(flags.config);
  return resolve_site_options(flags.in, config);
}

// Adding 0.5 before the cast, which cuts off the fraction, rounds to the nearest millisecond:
// 0.0126 gives 12.6, then 13.1, then 13. This holds for zero and positive values.
std::chrono::milliseconds seconds_to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

int render(const site_flags& site, const std::string& url, std::ostream& out, std::ostream& err) {
  // Outside the try below: a site_option_error is a std::runtime_error, not a
  // std::invalid_argument, and goes on to the caller.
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

// One bad file does not stop the rest: its message takes the place of its version in out, and the
// status stays 1 whatever follows.
int version(const site_flags& site, const std::vector<std::string>& files, std::ostream& out) {
  const site_options options = resolve(site);
  const host_environment env = make_host_environment(options);
  int status = 0;
  for (const std::string& file : files) {
    // The module knows only absolute paths; an admin's relative path is taken from here.
    const bool windows_form = file.size() >= 2 && file[1] == ':';
    // "C:\x.dll", "/x.dll" and "\x.dll" pass unchanged; "x.dll" run from /srv becomes
    // "/srv/x.dll".
    const std::string path = windows_form || file.starts_with('/') || file.starts_with('\\')
                                 ? file
                                 : std::filesystem::absolute(file).string();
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
  const bool terminal = &err == &std::cerr && standard_error_is_terminal();
  check_progress progress;
  if (terminal) {
    progress = [&err](std::size_t files) {
      // The carriage return writes each count over the last one, and the flush is needed because
      // no line end follows.
      err << "\rchecking: " << files << " files" << std::flush;
    };
  }
  const site_check_report report = check_site(env, progress);
  // Erases the progress line, so that the report does not start behind the last count.
  if (terminal) err << "\r\033[K" << std::flush;
  if (json) {
    write_check_json(out, report);
  } else {
    write_check_table(out, report);
  }
  out.flush();
  return check_exit_status(report);
}

http_answer render_answer(web_application& app, std::span<const std::string> mounts,
                          std::string_view url) {
  // A std::invalid_argument thrown here is left to the caller; render turns it into exit status 2.
  const absolute_url parsed = parse_absolute_url(url);
  return answer_request(
      app, route_request("GET", parsed.target, parsed.host_header, parsed.port, mounts));
}

}  // namespace agn
