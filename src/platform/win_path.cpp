// Windows-form paths mapped onto a POSIX file system. The lookup is lexical first ("\" and "/"
// separate, "." vanishes, ".." is clamped at the drive's folder, as Windows clamps it at a
// drive's root), then one stat of the exact name; only on a miss is each component matched
// without regard to letter case, because site folders copied from Windows keep names such as
// "Prog.OCX" that the menus write as "prog.ocx".
//
// Trailing dots and blanks of a component, which Windows drops, are kept: "prog.ocx." names
// another file here.
#include "platform/win_path.h"
#include "platform/unicode_text.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace agn {
namespace {

constexpr std::string_view default_c_drive = "/etc/agngener";

char upper_ascii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_drive_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The folder a path starts from ("" for the POSIX root) and its components, "." and ".."
// already applied.
struct lexical_path {
  std::string base;
  std::vector<std::string_view> parts;
};

std::optional<lexical_path> split_path(const drive_map& drives, std::string_view path) {
  // An embedded NUL would silently cut the POSIX name short: such a path names nothing.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  lexical_path out;
  std::string_view rest;
  if (path.size() >= 2 && path[1] == ':' && is_drive_letter(path[0])) {
    const auto it = drives.drives().find(upper_ascii(path[0]));
    if (it == drives.drives().end()) return std::nullopt;
    out.base = it->second;
    rest = path.substr(2);
  } else if (!path.empty() && path[0] == '/') {
    rest = path;  // a site root that is already a POSIX absolute path
  } else {
    return std::nullopt;  // relative, or rooted on "the current drive": nothing to map
  }
  while (out.base.size() > 1 && out.base.back() == '/') out.base.pop_back();
  if (out.base == "/") out.base.clear();

  std::size_t pos = 0;
  while (pos <= rest.size()) {
    const std::size_t end = std::min(rest.find_first_of("\\/", pos), rest.size());
    const std::string_view part = rest.substr(pos, end - pos);
    if (part == "..") {
      if (!out.parts.empty()) out.parts.pop_back();  // never above the drive's folder
    } else if (!part.empty() && part != ".") {
      out.parts.push_back(part);
    }
    pos = end + 1;
  }
  return out;
}

std::string join(const std::string& base, const std::vector<std::string_view>& parts) {
  if (parts.empty()) return base.empty() ? std::string("/") : base;
  std::string out = base;
  for (const auto part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

// The entry of folder dir whose name matches part in any letter case and that is usable
// there (a folder unless it is the last component). Several matches: the first by byte order,
// so that the answer does not depend on the order of readdir.
std::optional<std::string> match_entry(const std::string& dir, std::string_view part,
                                       bool must_be_dir, struct stat& st) {
  const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.empty() ? "/" : dir.c_str()), closedir);
  if (!d) return std::nullopt;
  std::vector<std::string> candidates;
  while (const dirent* e = readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != ".." && names_match(name, part)) candidates.emplace_back(name);
  }
  std::sort(candidates.begin(), candidates.end());
  for (const auto& name : candidates) {
    std::string full = dir + "/" + name;
    if (stat(full.c_str(), &st) == 0 && (!must_be_dir || S_ISDIR(st.st_mode))) return full;
  }
  return std::nullopt;
}

// The POSIX path of what exists at path, with its stat (links followed).
std::optional<std::string> locate(const drive_map& drives, std::string_view path, struct stat& st) {
  const auto lex = split_path(drives, path);
  if (!lex) return std::nullopt;
  std::string exact = join(lex->base, lex->parts);
  if (stat(exact.c_str(), &st) == 0) return exact;

  // The drive's folder itself is taken as configured; only the components below it fold.
  std::string cur = lex->base;
  for (std::size_t i = 0; i < lex->parts.size(); ++i) {
    const bool last = i + 1 == lex->parts.size();
    std::string next = cur + "/";
    next += lex->parts[i];
    if (stat(next.c_str(), &st) == 0 && (last || S_ISDIR(st.st_mode))) {
      cur = std::move(next);
      continue;
    }
    auto found = match_entry(cur, lex->parts[i], !last, st);
    if (!found) return std::nullopt;
    cur = std::move(*found);
  }
  if (lex->parts.empty()) return std::nullopt;  // the exact stat of the folder already failed
  return cur;
}

}  // namespace

drive_map::drive_map() {
  drives_['C'] = std::string(default_c_drive);
}

void drive_map::map(char letter, std::string dir) {
  drives_[upper_ascii(letter)] = std::move(dir);
}

std::optional<std::string> drive_map::resolve(std::string_view path) const {
  struct stat st;
  return locate(*this, path, st);
}

bool file_exists(const drive_map& drives, std::string_view path) {
  struct stat st;
  return locate(drives, path, st) && S_ISREG(st.st_mode);
}

std::optional<std::time_t> file_last_write_time(const drive_map& drives, std::string_view path) {
  struct stat st;
  if (!locate(drives, path, st) || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mtime;
}

}  // namespace agn
