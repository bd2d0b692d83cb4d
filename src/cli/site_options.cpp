/*
 * Turns the option texts of two sources into one checked set of values, and that set into the host
 * environment. A config file is read whole and parsed line by line into texts; these are merged
 * with the command line's texts, and the result names the code page to open and the drives to map.
 * The same small parsers run in both stages: once on the config file's values, so that a mistake
 * can be told with its line, and again in the merge, which keeps the parsed values. Bad input is
 * thrown as site_option_error, and nothing is kept between calls.
 */
#include "cli/site_options.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cli/did_you_mean.h"
#include "hosts/common/request_mapping.h"
#include "platform/ascii.h"

namespace agn {

namespace {

// Drops spaces and tabs only, not a carriage return. The result is a view into the caller's text,
// and is empty when there is nothing but blanks.
std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Reduces a key to the form that parse_site_config compares with: Short_Date and short-date both
// become shortdate.
std::string key_name(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '-' || c == '_') continue;
    out += ascii_lower(c);
  }
  return out;
}

// Splits at the first equals sign, so the folder may hold more of them: d:=/srv/a=b gives D and
// /srv/a=b.
std::pair<char, std::string> parse_drive(std::string_view text) {
  // "X=DIR", "X:=DIR" accepted as well, since the drive is usually written with its colon.
  const std::size_t equals = text.find('=');
  std::string_view letter = equals == std::string_view::npos ? text : text.substr(0, equals);
  if (letter.size() == 2 && letter[1] == ':') letter.remove_suffix(1);
  const bool letter_ok = letter.size() == 1 && is_ascii_letter(letter[0]);
  // The missing sign needs its own test, because a bare D would pass as a letter. The last test
  // refuses an empty folder, as in D=.
  if (equals == std::string_view::npos || !letter_ok || equals + 1 == text.size()) {
    throw site_option_error("invalid drive \"" + std::string(text) +
                            "\": expected X=DIR, a drive letter and a folder");
  }
  // One case for all letters, so that d and D count as the same drive when callers look for
  // duplicates.
  const char upper = ascii_upper(letter[0]);
  return {upper, std::string(text.substr(equals + 1))};
}

// Returns the path without its trailing slashes: /app// becomes /app. A lone / is kept by the loop
// and then refused, as is empty text.
std::string parse_mount(std::string_view text) {
  std::string_view mount = text;
  while (mount.size() > 1 && mount.back() == '/') mount.remove_suffix(1);
  bool ok = mount.size() > 1 && mount.front() == '/';
  // The bytes are taken as unsigned, since with a signed char those of a UTF-8 name would be
  // negative and fail the test for blanks and control characters.
  for (unsigned char c : mount) {
    if (c <= 0x20 || c == 0x7F || c == '?' || c == '#') ok = false;
  }
  if (!ok) {
    throw site_option_error("invalid mount \"" + std::string(text) +
                            "\": expected a path such as /ardenocgi/AGnGener.dll");
  }
  return std::string(mount);
}

site_option_error unknown_code_page(const std::string& name) {
  return site_option_error("unknown code page \"" + name +
                           "\": give a name that iconv knows, such as windows-1252");
}

// Opens the converter only to learn whether the name is known, and drops it.
void check_code_page(const std::string& name) {
  try {
    code_page::open(name);
  } catch (const std::invalid_argument&) {
    throw unknown_code_page(name);
  }
}

// The number must fill the whole text: for 32x the conversion stops at the x, so end falls short
// and the text is refused. Signs, blanks and overflow fail as well.
std::size_t parse_pool(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 100000) {
    throw site_option_error("invalid pool size \"" + std::string(text) +
                            "\": expected a whole number from 1 to 100000");
  }
  return value;
}

}  // namespace

// Returns the values as text even though it has checked them; resolve_site_options parses them
// again. The first mistake throws, so a caller never gets half a file.
site_option_texts parse_site_config(std::string_view text, std::string_view source_name) {
  // A UTF-8 byte order mark would otherwise become part of the first key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  site_option_texts in;
  std::size_t line_number = 0;
  std::map<std::string, std::size_t> single_lines;  // key -> the line that gave it
  std::map<char, std::size_t> drive_lines;          // drive letter -> the line that mapped it
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its newline. Without this case npos + 1 would wrap to 0 and the same
    // text would be read forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Has to come before trim, which would stop at the carriage return of a CRLF line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;

    const std::string where = std::string(source_name) + ":" + std::to_string(line_number) + ": ";
    // Only the first sign separates, so drive = D=/srv has the key drive and the value D=/srv.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      throw site_option_error(where + "expected key = value, got \"" + std::string(line) + "\"");
    }
    const std::string_view written_key = trim(line.substr(0, equals));
    const std::string key = key_name(written_key);
    std::string value(trim(line.substr(equals + 1)));
    if (value.find('#') != std::string::npos) {
      throw site_option_error(where + "\"#\" in the value of " + std::string(written_key) +
                              ": a comment goes on a line of its own, and a value that holds "
                              "\"#\" is given on the command line");
    }
    // Each value is checked here, so that a bad one is told with its line.
    try {
      if (key == "drive") {
        const char letter = parse_drive(value).first;
        // try_emplace leaves an existing entry alone, so first still holds the earlier line for
        // the message.
        if (const auto [first, fresh] = drive_lines.try_emplace(letter, line_number); !fresh) {
          throw site_option_error("drive " + std::string(1, letter) +
                                  ": is mapped again (first on line " +
                                  std::to_string(first->second) + "): map each drive once");
        }
        in.drives.push_back(std::move(value));
        continue;
      }
      if (key == "mount") {
        parse_mount(value);
        in.mounts.push_back(std::move(value));
        continue;
      }
      std::optional<std::string>* target = key == "codepage"    ? &in.codepage
                                           : key == "shortdate" ? &in.short_date
                                           : key == "longtime"  ? &in.long_time
                                           : key == "pool"      ? &in.pool
                                                                : nullptr;
      if (target == nullptr) {
        throw site_option_error(
            "unknown setting \"" + std::string(written_key) + "\"" +
            did_you_mean(written_key,
                         {"drive", "mount", "codepage", "short-date", "long-time", "pool"}) +
            ": the settings are drive, mount, codepage, short-date, long-time and pool");
      }
      // Looked up by the reduced key, so short-date and short_date in one file count as the same
      // setting given twice.
      if (const auto [first, fresh] = single_lines.try_emplace(key, line_number); !fresh) {
        throw site_option_error(std::string(written_key) + " is given again (first on line " +
                                std::to_string(first->second) + "): it takes one value");
      }
      if (key == "pool") parse_pool(value);
      if (key == "codepage") check_code_page(value);
      if (value.empty()) throw site_option_error(std::string(written_key) + " is empty");
      *target = std::move(value);
    } catch (const site_option_error& e) {
      // Adds the file and line to messages from the parsers. The checks above the try block add
      // them themselves, and so must stay outside it.
      throw site_option_error(where + e.what());
    }
  }
  return in;
}

site_option_texts read_site_config_file(const std::string& path) {
  // The fallback text covers a failed open that left errno at zero.
  const auto cannot_read = [&path](int code) {
    const std::string reason = code != 0 ? std::strerror(code) : "it cannot be opened";
    return site_option_error("cannot read the config file \"" + path + "\": " + reason +
                             "; give --config a file of 'key = value' lines that can be read");
  };
  std::error_code ec;
  // Tested first because opening a directory as a stream can succeed on POSIX systems. An error of
  // the test itself counts as no directory, and the open below then gives the reason.
  if (std::filesystem::is_directory(path, ec)) throw cannot_read(EISDIR);
  // Cleared so that an older error is not reported as the reason.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw cannot_read(errno);
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) throw cannot_read(errno);
  return parse_site_config(text.str(), path);
}

site_options resolve_site_options(const site_option_texts& command_line,
                                  const site_option_texts& config) {
  site_options out;
  for (const auto* source : {&config, &command_line}) {
    // A new map for each source: a letter given twice in one source is refused, while one in both
    // sources gives two entries, the command line's after the config's.
    std::map<char, std::string> mapped;
    for (const std::string& drive : source->drives) {
      out.drives.push_back(parse_drive(drive));
      const auto [first, fresh] = mapped.try_emplace(out.drives.back().first, drive);
      if (!fresh) {
        throw site_option_error("drive " + std::string(1, out.drives.back().first) +
                                ": is mapped twice (--drive " + first->second + ", --drive " +
                                drive + "): map each drive once");
      }
    }
  }
  const auto& mounts = !command_line.mounts.empty() ? command_line.mounts : config.mounts;
  for (const std::string& mount : mounts) out.mounts.push_back(parse_mount(mount));
  if (out.mounts.empty()) out.mounts.emplace_back(default_mount);

  // Leaves the target as it was when neither source has the value, which is how the defaults of
  // site_options survive.
  auto pick = [&](const std::optional<std::string> site_option_texts::*field, std::string& target) {
    if (command_line.*field) {
      target = *(command_line.*field);
    } else if (config.*field) {
      target = *(config.*field);
    }
  };
  pick(&site_option_texts::codepage, out.codepage);
  pick(&site_option_texts::short_date, out.short_date);
  pick(&site_option_texts::long_time, out.long_time);
  std::string pool_text;
  pick(&site_option_texts::pool, pool_text);
  // Parsed only when given, since parse_pool refuses the empty text that pick leaves otherwise.
  if (command_line.pool || config.pool) out.pool = parse_pool(pool_text);
  // The config parser has already refused empty values, so these three tests matter for the
  // command line.
  if (out.codepage.empty()) throw site_option_error("the code page name is empty");
  if (out.short_date.empty()) throw site_option_error("the short date pattern is empty");
  if (out.long_time.empty()) throw site_option_error("the long time pattern is empty");
  return out;
}

host_environment make_host_environment(const site_options& options) {
  host_environment env;
  try {
    env.ansi = code_page::open(options.codepage);
  } catch (const std::invalid_argument&) {
    throw unknown_code_page(options.codepage);
  }
  // Keeps the order of the merge, config first, on which the precedence of a command-line drive
  // rests.
  for (const auto& [letter, dir] : options.drives) env.files.map_drive(letter, dir);
  env.short_date = options.short_date;
  env.long_time = options.long_time;
  return env;
}

}  // namespace agn
