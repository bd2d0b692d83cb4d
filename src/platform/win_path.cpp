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
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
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

// The sorted names of a folder, read again whenever the folder's stat shows a change. A
// listing is only reused once the folder has been left alone for longer than any file
// system's timestamp resolution, so that a change made in the same tick as the reading
// cannot hide behind an unchanged stamp.
class folder_listings_impl {
 public:
  using names = std::vector<std::string>;

  std::shared_ptr<const names> of(const std::string& dir) {
    struct stat ds;
    if (stat(dir.empty() ? "/" : dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) return nullptr;
    const stamp now_stamp = stamp_of(ds);
    {
      std::shared_lock lock(mutex_);
      if (const auto it = listings_.find(dir);
          it != listings_.end() && it->second.trusted && it->second.when == now_stamp) {
        return it->second.entries;
      }
    }
    auto entries = read(dir);
    if (!entries) return nullptr;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const bool settled =
        std::max(now_stamp.mtime_s, now_stamp.ctime_s) + settle_seconds < now.tv_sec;
    std::unique_lock lock(mutex_);
    if (listings_.size() >= max_folders) listings_.clear();
    listings_[dir] = listing{now_stamp, settled, entries};
    return entries;
  }

 private:
  static constexpr std::size_t max_folders = 4096;
  static constexpr long settle_seconds = 2;

  struct stamp {
    dev_t dev;
    ino_t ino;
    long mtime_s, mtime_ns, ctime_s, ctime_ns;
    bool operator==(const stamp&) const = default;
  };
  struct listing {
    stamp when;
    bool trusted;
    std::shared_ptr<const names> entries;
  };

  static stamp stamp_of(const struct stat& st) {
    return {st.st_dev,          st.st_ino,         st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }

  static std::shared_ptr<const names> read(const std::string& dir) {
    const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.empty() ? "/" : dir.c_str()), closedir);
    if (!d) return nullptr;
    auto entries = std::make_shared<names>();
    while (const dirent* e = readdir(d.get())) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") entries->emplace_back(name);
    }
    std::sort(entries->begin(), entries->end());
    return entries;
  }

  std::shared_mutex mutex_;
  std::unordered_map<std::string, listing> listings_;
};

// The entry of folder dir whose name matches part in any letter case and that is usable
// there (a folder unless it is the last component). Several matches: the first by byte order,
// so that the answer does not depend on the order of readdir.
std::optional<std::string> match_entry(folder_listings_impl& listings, const std::string& dir,
                                       std::string_view part, bool must_be_dir, struct stat& st) {
  const auto entries = listings.of(dir);
  if (!entries) return std::nullopt;
  for (const auto& name : *entries) {
    if (!names_match(name, part)) continue;
    std::string full = dir + "/" + name;
    if (stat(full.c_str(), &st) == 0 && (!must_be_dir || S_ISDIR(st.st_mode))) return full;
  }
  return std::nullopt;
}

// The POSIX path of what exists at path, with its stat (links followed).
std::optional<std::string> locate(const drive_map& drives, folder_listings_impl& listings,
                                  std::string_view path, struct stat& st) {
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
    auto found = match_entry(listings, cur, lex->parts[i], !last, st);
    if (!found) return std::nullopt;
    cur = std::move(*found);
  }
  if (lex->parts.empty()) return std::nullopt;  // the exact stat of the folder already failed
  return cur;
}

}  // namespace

class folder_listings : public folder_listings_impl {};

drive_map::drive_map() : listings_(std::make_shared<folder_listings>()) {
  drives_['C'] = std::string(default_c_drive);
}

void drive_map::map(char letter, std::string dir) {
  drives_[upper_ascii(letter)] = std::move(dir);
}

std::optional<std::string> drive_map::resolve(std::string_view path) const {
  struct stat st;
  return locate(*this, *listings_, path, st);
}

bool file_exists(const drive_map& drives, std::string_view path) {
  struct stat st;
  return locate(drives, *drives.listings_, path, st) && S_ISREG(st.st_mode);
}

std::optional<std::time_t> file_last_write_time(const drive_map& drives, std::string_view path) {
  struct stat st;
  if (!locate(drives, *drives.listings_, path, st) || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mtime;
}

}  // namespace agn
