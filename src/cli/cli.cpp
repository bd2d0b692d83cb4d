#include "cli/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "cli/command_line.h"
#include "cli/did_you_mean.h"
#include "platform/exit_status.h"

namespace agn {

namespace {

// What the first argument must be: a subcommand, or --help or --version. A message for
// anything else, empty when it is one of them.
std::string first_word_mistake(int argc, const char* const argv[],
                               const std::vector<std::string>& subcommands) {
  const std::string told = "agngener: ";
  std::string list;
  for (const std::string& name : subcommands) list += (list.empty() ? "" : ", ") + name;
  const std::string which =
      "the subcommands are " + list + " (agngener --help tells what each does)";
  if (argc < 2) return told + "a subcommand is required: " + which;
  const std::string_view word = argv[1];
  if (word == "--help" || word == "-h" || word == "--version") return {};
  if (std::find(subcommands.begin(), subcommands.end(), word) != subcommands.end()) return {};
  std::vector<std::string> candidates = subcommands;
  candidates.insert(candidates.end(), {"--help", "--version"});
  const std::string kind = word.starts_with('-') ? "unknown option \"" : "unknown subcommand \"";
  return told + kind + std::string(word) + "\"" + did_you_mean(word, candidates) + "; " + which;
}

// An argument a subcommand does not take: the first word that names no option of it, with
// the option it most likely meant, or else the first word it has no place for.
std::string extras_mistake(const CLI::App& command, int argc, const char* const argv[]) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  const std::string name = command.get_name();
  const std::string help = " (agngener " + name + " --help lists what it takes)";
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (!word.starts_with('-') || word == "-") continue;
    const std::string_view option = word.substr(0, word.find('='));
    if (std::find(names.begin(), names.end(), option) != names.end()) continue;
    return "agngener: unknown option \"" + std::string(option) + "\" for " + name +
           did_you_mean(option, names) + help;
  }
  const auto extras = command.remaining();
  return "agngener: " + name + " has no place for \"" + (extras.empty() ? "" : extras.front()) +
         "\"" + help;
}

// Under CGI (RFC 3875, 4.4) a server may pass the words of a query that holds no "=" as
// arguments after the program's own. Those words are the request's, never options: when the
// arguments end with them, they are cut off before parsing, whatever they look like.
int without_query_words(int argc, const char* const argv[]) {
  const char* query = std::getenv("QUERY_STRING");
  if (std::getenv("GATEWAY_INTERFACE") == nullptr || query == nullptr || *query == '\0' ||
      std::string_view(query).find('=') != std::string_view::npos) {
    return argc;
  }
  std::vector<std::string> words{std::string()};
  for (const char* c = query; *c != '\0'; ++c) {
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
      c += 2;
    } else {
      words.back() += *c;
    }
  }
  const int first = argc - static_cast<int>(words.size());
  if (first < 2) return argc;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != argv[first + static_cast<int>(i)]) return argc;
  }
  return first;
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
  const subcommand commands[] = {
      add_serve_command(app, site, out, err),   add_fcgi_command(app, site, out, err),
      add_cgi_command(app, site, out, err),     add_render_command(app, site, out, err),
      add_version_command(app, site, out, err), add_check_command(app, site, out, err),
  };
  std::vector<std::string> names;
  for (const subcommand& c : commands) names.push_back(c.command->get_name());

  if (const std::string mistake = first_word_mistake(argc, argv, names); !mistake.empty()) {
    err << mistake << std::endl;
    return exit_usage;
  }
  const int own_argc = std::string_view(argv[1]) == "cgi" ? without_query_words(argc, argv) : argc;
  try {
    app.parse(own_argc, argv);
  } catch (const CLI::ExtrasError& e) {
    const auto given = app.get_subcommands();
    if (given.empty()) {
      err << "agngener: " << e.what() << " (agngener --help lists what it takes)" << std::endl;
    } else {
      err << extras_mistake(*given.front(), own_argc, argv) << std::endl;
    }
    return exit_usage;
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    err << "agngener: " << e.what() << " (agngener " << argv[1] << " --help lists what it takes)"
        << std::endl;
    return exit_usage;
  }

  try {
    for (const subcommand& c : commands) {
      if (*c.command) return c.run();
    }
  } catch (const site_option_error& e) {
    err << "agngener: " << e.what() << std::endl;
    return exit_usage;
  }
  return exit_usage;  // not reached: the parse takes exactly one subcommand
}

}  // namespace agn
