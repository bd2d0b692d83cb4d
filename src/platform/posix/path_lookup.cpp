// The lookup of Windows-form paths: the lexical split, the listings of folders and the walks
// that match names in any letter case (see path_lookup.h).
#include "platform/posix/path_lookup.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/ascii.h"
#include "platform/host_resource_error.h"
#include "platform/posix/change_watch.h"
#include "platform/settle.h"
#include "platform/unicode_text.h"

namespace agn::posix {

void throw_if_short_of_resources(const std::string& posix_path) {
  const int code = errno;
  if (code == EMFILE || code == ENFILE || code == ENOMEM) {
    throw host_resource_error("cannot open \"" + posix_path + "\": " + std::strerror(code));
  }
}

std::optional<lexical_path> split_path(const drive_table& drives, std::string_view path) {
  // An embedded NUL would silently cut the POSIX name short: such a path names nothing.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  lexical_path out;
  out.parts.reserve(16);  // one allocation for any usual depth
  std::string_view rest;
  if (path.size() >= 2 && path[1] == ':' && is_ascii_letter(path[0])) {
    const auto it = drives.find(ascii_upper(path[0]));
    if (it == drives.end()) return std::nullopt;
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
  std::size_t size = base.size();
  for (const auto part : parts) size += 1 + part.size();
  std::string out;
  out.reserve(size);
  out += base;
  for (const auto part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

std::shared_ptr<const folder_listings::names> folder_listings::of(const std::string& dir) {
  const std::int64_t seen_at = wall_clock_ns();
  struct stat ds;
  if (stat(dir.empty() ? "/" : dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) return nullptr;
  const file_identity now_identity = identity_of(ds);
  {
    std::shared_lock lock(mutex_);
    if (const auto it = listings_.find(dir);
        it != listings_.end() && it->second.trusted && it->second.when == now_identity) {
      return it->second.entries;
    }
  }
  auto entries = read(dir);
  if (!entries) return nullptr;
  const bool settled = identity_settled(now_identity, seen_at);
  std::unique_lock lock(mutex_);
  if (listings_.size() >= max_folders) listings_.clear();
  listings_[dir] = listing{now_identity, settled, entries};
  return entries;
}

std::shared_ptr<const folder_listings::names> folder_listings::read(const std::string& dir) {
  const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.empty() ? "/" : dir.c_str()), closedir);
  if (!d) {
    throw_if_short_of_resources(dir);
    return nullptr;
  }
  auto entries = std::make_shared<names>();
  while (const dirent* e = readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") entries->emplace_back(name);
  }
  std::sort(entries->begin(), entries->end());
  return entries;
}

namespace {

// The entry of folder dir whose name matches part in any letter case and that is usable
// there (a folder unless it is the last component). Several matches: the first by byte order,
// so that the answer does not depend on the order of readdir. passed_over: a matching name
// came first but was unusable (a dangling link, say), which a change outside dir can undo.
std::optional<std::string> match_entry(folder_listings& listings, const std::string& dir,
                                       std::string_view part, bool must_be_dir, struct stat& st,
                                       bool& passed_over) {
  const auto entries = listings.of(dir);
  if (!entries) return std::nullopt;
  for (const auto& name : *entries) {
    if (!names_match(name, part)) continue;
    std::string full = dir + "/" + name;
    if (stat(full.c_str(), &st) == 0 && (!must_be_dir || S_ISDIR(st.st_mode))) return full;
    passed_over = true;
  }
  return std::nullopt;
}

}  // namespace

bool walk_cache::recall(const std::string& exact, std::optional<std::string>& found,
                        struct stat& st, std::vector<std::string>* deciding) {
  return walks_.find_with(exact, [&](const file_identity&, const walk& w) {
    for (const auto& [dir, identity] : w.folders) {
      struct stat ds;
      if (stat(dir.empty() ? "/" : dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) ||
          identity_of(ds) != identity)
        return false;
    }
    if (w.found && stat(w.found->c_str(), &st) != 0) return false;
    found = w.found;
    if (deciding)
      for (const auto& folder : w.folders) deciding->push_back(folder.first);
    return true;
  });
}

void walk_cache::keep(const std::string& exact, walk w, std::int64_t seen_at) {
  std::size_t bytes = w.found ? w.found->size() : 0;
  for (const auto& [dir, identity] : w.folders) {
    if (!identity_settled(identity, seen_at)) return;
    bytes += dir.size() + sizeof(file_identity) + 32;
  }
  walks_.remember(exact, file_identity{}, std::move(w), bytes);
}

std::optional<std::string> locate(const lexical_path& lex, const std::string& exact,
                                  folder_listings& listings, walk_cache& walks, struct stat& st,
                                  walk_facts* facts) {
  if (stat(exact.c_str(), &st) == 0) return exact;
  if (lex.parts.empty()) return std::nullopt;  // the drive's folder itself is not there

  std::optional<std::string> found;
  if (walks.recall(exact, found, st, facts ? &facts->deciding : nullptr)) return found;

  // The drive's folder itself is taken as configured; only the components below it fold.
  const std::int64_t seen_at = wall_clock_ns();
  walk w;
  bool passed_over = false, reached = true;
  std::string cur = lex.base;
  for (std::size_t i = 0; i < lex.parts.size(); ++i) {
    const bool last = i + 1 == lex.parts.size();
    std::string next = cur + "/";
    next += lex.parts[i];
    const bool exact_here = stat(next.c_str(), &st) == 0 && (last || S_ISDIR(st.st_mode));
    if (!exact_here || !w.folders.empty()) {
      struct stat ds;
      if (stat(cur.empty() ? "/" : cur.c_str(), &ds) != 0) return std::nullopt;
      w.folders.emplace_back(cur, identity_of(ds));
    }
    if (exact_here) {
      cur = std::move(next);
      continue;
    }
    auto match = match_entry(listings, cur, lex.parts[i], !last, st, passed_over);
    if (!match) {
      reached = false;
      break;
    }
    cur = std::move(*match);
  }
  if (reached) w.found = std::move(cur);
  if (facts) {
    facts->passed_over = passed_over;
    for (const auto& folder : w.folders) facts->deciding.push_back(folder.first);
  }
  if (!passed_over) walks.keep(exact, w, seen_at);
  return std::move(w.found);
}

std::optional<std::string> locate(const drive_table& drives, folder_listings& listings,
                                  walk_cache& walks, std::string_view path, struct stat& st) {
  const auto lex = split_path(drives, path);
  if (!lex) return std::nullopt;
  return locate(*lex, join(lex->base, lex->parts), listings, walks, st);
}

std::optional<std::string> locate_file(const drive_table& drives, folder_listings& listings,
                                       walk_cache& walks, std::string_view path, struct stat& st) {
  auto found = locate(drives, listings, walks, path, st);
  if (!found || !S_ISREG(st.st_mode)) return std::nullopt;
  return found;
}

}  // namespace agn::posix
