// The portable subcommands render, version and check, built for every system: each one's
// options beside its runner.
#include "cli/commands.h"

#include <filesystem>
#include <iostream>
#include <memory>

#include "check/site_check.h"
#include "config/site_config.h"
#include "hosts/common/request_mapping.h"
#include "platform/exit_status.h"
#include "platform/standard_streams.h"

namespace agn {

// Adding 0.5 before the truncating cast rounds a non-negative value to the nearest millisecond:
// 0.0126 s gives 12.6 + 0.5 = 13.1, so 13 rather than 12. The product must fit a long long.
std::chrono::milliseconds seconds_to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

// The exit status tells whether the URL could be read, not how the page fared: an answer with an
// HTTP error status is still written and returns exit_done. resolve stays outside the try, so a
// site_option_error goes to the caller.
int render(const site_flags& site, const std::string& url, std::ostream& out, std::ostream& err) {
  const site_options options = resolve(site);
  web_application app(make_host_environment(options), options.pool);
  http_answer answer;
  try {
    answer = render_answer(app, options.mounts, url);
  } catch (const std::invalid_argument& e) {
    err << "agngener: cannot read the URL \"" << url << "\": " << e.what() << std::endl;
    return exit_usage;
  }
  const std::string bytes = answer_bytes(answer, wire_options{});
  // Written by length, since a body may hold zero bytes.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  return exit_done;
}

subcommand add_render_command(CLI::App& app, site_flags& site, std::ostream& out,
                              std::ostream& err) {
  CLI::App* command = app.add_subcommand(
      "render",
      "Run one GET request through the module offline and write the answer as "
      "'curl -i' shows it (status line, headers, empty line, body) to standard output");
  add_site_options(*command, site);
  // CLI11 fills this string during the parse, after this function has returned. The runner's copy
  // of the pointer keeps it alive, so the returned subcommand must be held until the parse is
  // over.
  auto url = std::make_shared<std::string>();
  command
      ->add_option("URL", *url,
                   "http[s]://HOST[:PORT]/MOUNT/PATHINFO[?QUERY]; the query is passed exactly "
                   "as written, Host is HOST[:PORT], the port 80 or 443 when absent")
      ->required();
  // The URL is read when run is called, not now. site and the streams are captured by reference
  // and must outlive the runner.
  return {command, [&site, url, &out, &err] { return render(site, *url, out, err); }};
}

int version(const site_flags& site, const std::vector<std::string>& files, std::ostream& out) {
  const site_options options = resolve(site);
  const host_environment env = make_host_environment(options);
  int status = exit_done;
  for (const std::string& file : files) {
    // The module knows only absolute paths; an admin's relative path is taken from here.
    const bool windows_form = file.size() >= 2 && file[1] == ':';
    // A drive letter form such as D:\a.dll and a path with a leading slash or backslash pass
    // unchanged. From the folder /srv, bin/a.dll becomes /srv/bin/a.dll.
    const std::string path = windows_form || file.starts_with('/') || file.starts_with('\\')
                                 ? file
                                 : std::filesystem::absolute(file).string();
    // Caught per file, so one failure does not stop the rest. Its message goes to out in the
    // file's place, which keeps the results in argument order, and a later success does not reset
    // the status.
    try {
      out << app_version(env, path) << '\n';
    } catch (const std::exception& e) {
      out << e.what() << '\n';
      status = exit_failed;
    }
  }
  out.flush();
  return status;
}

subcommand add_version_command(CLI::App& app, site_flags& site, std::ostream& out, std::ostream&) {
  CLI::App* command =
      app.add_subcommand("version",
                         "Print the version text of each file as the pages read it, or the failure "
                         "message, one line each (exit status 1 when any failed)");
  add_site_options(*command, site);
  auto files = std::make_shared<std::vector<std::string>>();
  command->add_option("FILE", *files, "POSIX paths, or Windows-form paths mapped through --drive")
      ->required();
  return {command, [&site, files, &out] { return version(site, *files, out); }};
}

int check(const site_flags& site, bool json, std::ostream& out, std::ostream& err) {
  const site_options options = resolve(site);
  const host_environment env = make_host_environment(options);
  // A progress line only where a person watches it: the terminal behind standard error.
  const bool terminal = &err == &std::cerr && standard_error_is_terminal();
  // Stays an empty function unless a terminal is watching.
  check_progress progress;
  if (terminal) {
    progress = [&err](std::size_t files) {
      // The carriage return makes each count overwrite the one before on the same line.
      err << "\rchecking: " << files << " files" << std::flush;
    };
  }
  const site_check_report report = check_site(env, progress);
  // Erases the progress line before the report is written, as out may be the same terminal.
  if (terminal) err << "\r\033[K" << std::flush;
  if (json) {
    write_check_json(out, report);
  } else {
    write_check_table(out, report);
  }
  out.flush();
  // Taken from the report alone, so the table and the JSON form exit alike.
  return check_exit_status(report);
}

subcommand add_check_command(CLI::App& app, site_flags& site, std::ostream& out,
                             std::ostream& err) {
  CLI::App* command = app.add_subcommand(
      "check",
      "Check the site as the module reads it: both INI files and site roots, the HR viewer "
      "type and discovery file, every component with its versions, companion, date stamp and "
      "the page each launch route gives, and the problems found (exit status 0 none, 1 "
      "problems, an INI file that cannot be read at all among them)");
  add_site_options(*command, site);
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json,
                    "Write one JSON object; its \"problems\" array holds objects with "
                    "\"kind\", \"path\" and \"message\"");
  return {command, [&site, json, &out, &err] { return check(site, *json, out, err); }};
}

// Takes an application that already exists, so a caller can put several URLs through one. The port
// is passed beside the Host text because that text may lack it.
http_answer render_answer(web_application& app, std::span<const std::string> mounts,
                          std::string_view url) {
  const absolute_url parsed = parse_absolute_url(url);
  return answer_request(
      app, route_request("GET", parsed.target, parsed.host_header, parsed.port, mounts));
}

}  // namespace agn
