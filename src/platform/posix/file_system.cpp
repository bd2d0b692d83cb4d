// The file system on POSIX hosts: Windows-form paths mapped through the drive table. The lookup is
// lexical first ("\" and "/" separate, "." vanishes, ".." is clamped at the drive's folder, as
// Windows clamps it at a drive's root), then one stat of the exact name; only on a miss is each
// component matched without regard to letter case, because site folders copied from Windows keep
// names such as "Prog.OCX" that the menus write as "prog.ocx".
//
// Trailing dots and blanks of a component, which Windows drops, are kept: "prog.ocx." names
// another file here.
#include "platform/file_system.h"
#include "platform/file_system_kind.h"
#include "platform/host_resource_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "platform/ascii.h"
#include "platform/identity_cache.h"
#include "platform/posix/change_watch.h"
#include "platform/read_to_end.h"
#include "platform/settle.h"
#include "platform/share_watch.h"
#include "platform/unicode_text.h"

namespace agn {
namespace {

// An open that failed for want of descriptors or memory says nothing about the file.
void throw_if_short_of_resources(const std::string& posix_path) {
  const int code = errno;
  if (code == EMFILE || code == ENFILE || code == ENOMEM) {
    throw host_resource_error("cannot open \"" + posix_path + "\": " + std::strerror(code));
  }
}

// The folder a path starts from ("" for the POSIX root) and its components, "." and ".."
// already applied.
struct lexical_path {
  std::string base;
  std::vector<std::string_view> parts;
};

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

using posix::identity_of;

// The sorted names of a folder, read again whenever the folder's stat shows a change. A
// listing is only reused once the folder has been left alone for longer than any file
// system's timestamp resolution, so that a change made in the same tick as the reading
// cannot hide behind an unchanged identity.
class folder_listings {
 public:
  using names = std::vector<std::string>;

  std::shared_ptr<const names> of(const std::string& dir) {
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

 private:
  static constexpr std::size_t max_folders = 4096;

  struct listing {
    file_identity when;
    bool trusted;
    std::shared_ptr<const names> entries;
  };

  static std::shared_ptr<const names> read(const std::string& dir) {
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

  std::shared_mutex mutex_;
  std::unordered_map<std::string, listing> listings_;
};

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

// Where a case-insensitive walk led from an exact name that missed (or that it led nowhere),
// and the folders whose entries decided it: every folder from the first one in which the
// exact name missed, by its path. While each of them keeps its identity the walk would lead to
// the same place, so a repeated lookup costs a stat per folder instead of a scan of each
// listing, however many files the folders hold.
struct walk {
  std::optional<std::string> found;
  std::vector<std::pair<std::string, file_identity>> folders;
};

class walk_cache {
 public:
  // The remembered walk from exact, if its folders are unchanged; st is the stat of where it
  // led. Nothing known: returns false.
  bool recall(const std::string& exact, std::optional<std::string>& found, struct stat& st,
              std::vector<std::string>* deciding) {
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

  // Keeps a walk whose folders had all settled at seen_at (the clock read before the walk).
  void keep(const std::string& exact, walk w, std::int64_t seen_at) {
    std::size_t bytes = w.found ? w.found->size() : 0;
    for (const auto& [dir, identity] : w.folders) {
      if (!identity_settled(identity, seen_at)) return;
      bytes += dir.size() + sizeof(file_identity) + 32;
    }
    walks_.remember(exact, file_identity{}, std::move(w), bytes);
  }

 private:
  identity_cache<walk> walks_{4096};
};

// What decided a lookup that missed the exact name: the folders whose listings were matched
// in any letter case, and whether a matching name was passed over (see match_entry).
struct walk_facts {
  std::vector<std::string> deciding;
  bool passed_over = false;
};

// The POSIX path of what exists at the lexical path lex, whose exact form is exact, with its
// stat (links followed); facts, when given, tells what decided it.
std::optional<std::string> locate(const lexical_path& lex, const std::string& exact,
                                  folder_listings& listings, walk_cache& walks, struct stat& st,
                                  walk_facts* facts = nullptr) {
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

// The regular file at path with its stat (links followed), or nothing.
std::optional<std::string> locate_file(const drive_table& drives, folder_listings& listings,
                                       walk_cache& walks, std::string_view path, struct stat& st) {
  auto found = locate(drives, listings, walks, path, st);
  if (!found || !S_ISREG(st.st_mode)) return std::nullopt;
  return found;
}

// Whether the identity of a file on device dev (at path) moves with every change of its bytes.
// Asked of the platform once per device and thread, and again once the answer is a second old,
// since a device number freed by an unmount may come back with another file system.
bool identity_shows_content(dev_t dev, const std::string& path) {
  struct known {
    dev_t dev;
    bool shows;
    std::int64_t asked_ns;
  };
  thread_local std::vector<known> devices;
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);  // the cheapest clock: a tick's precision will do
  const std::int64_t now = static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  for (known& k : devices) {
    if (k.dev != dev) continue;
    if (now - k.asked_ns >= 0 && now - k.asked_ns < content_check_interval_ns) return k.shows;
    k.shows = file_system_kind_of(path).sight == content_sight::every_change;
    k.asked_ns = now;
    return k.shows;
  }
  const bool shows = file_system_kind_of(path).sight == content_sight::every_change;
  if (devices.size() >= 64) devices.clear();
  devices.push_back({dev, shows, now});
  return shows;
}

// The bytes of a file whose identity cannot tell a change of them, digested at most once per
// content_check_interval_ns while its identity stays the same: the digest joins the identity,
// so whatever was derived from the file is dropped within that bound once the bytes differ.
// Shared by all threads (a digest taken on one serves all), in shards.
class content_digests {
 public:
  std::uint64_t of(const std::string& path, const file_identity& seen) {
    const std::int64_t now = wall_clock_ns();
    shard& s = shards_[std::hash<std::string>{}(path) % shards_.size()];
    {
      std::lock_guard lock(s.mutex);
      if (const auto it = s.digests.find(path);
          it != s.digests.end() && it->second.seen == seen && now - it->second.taken_ns >= 0 &&
          now - it->second.taken_ns < content_check_interval_ns)
        return it->second.digest;
    }
    const std::uint64_t digest = read_digest(path);
    std::lock_guard lock(s.mutex);
    if (s.digests.size() >= max_per_shard) s.digests.clear();
    s.digests[path] = taken{seen, digest, now};
    return digest;
  }

 private:
  static constexpr std::size_t max_per_shard = 1024;

  // Never 0, which stands for no digest; a file that cannot be read gets one of its own, so
  // that it differs from any digest of bytes (read again at the next bound).
  static std::uint64_t read_digest(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 1;
    std::uint64_t digest = 1469598103934665603ull;
    std::array<char, 65536> chunk;
    for (;;) {
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        digest = 1;
        break;
      }
      if (got == 0) break;
      const std::uint64_t h = std::hash<std::string_view>{}(
          std::string_view(chunk.data(), static_cast<std::size_t>(got)));
      digest = (digest ^ h) * 1099511628211ull;
    }
    ::close(fd);
    return digest <= 1 ? digest + 2 : digest;
  }

  struct taken {
    file_identity seen;
    std::uint64_t digest;
    std::int64_t taken_ns;
  };
  struct alignas(64) shard {
    std::mutex mutex;
    std::unordered_map<std::string, taken> digests;
  };
  std::array<shard, 16> shards_;
};

content_digests& digests() {
  static content_digests all;
  return all;
}

// The identity of the regular file at posix_path whose stat is st, with its content digest
// where the file system's identity cannot see a change of the bytes.
file_identity file_identity_of(const std::string& posix_path, const struct stat& st) {
  file_identity identity = identity_of(st);
  if (!identity_shows_content(st.st_dev, posix_path))
    identity.content = digests().of(posix_path, identity);
  return identity;
}

// The identity of the regular file at path, remembered by this thread's change watch until a
// notice says the file, or a folder on its way, changed. A lookup that a case-insensitive
// match decided is remembered only when the folders that decided it are on the exact path's
// way (the usual "prog.ocx" for "Prog.OCX"), so that their notices tell of every change.
// A path that cannot be followed is remembered as such, so that its next lookups go straight
// to the file system without watching its way again. drives_id names the drive table (see
// file_system::state), so that a look is remembered under the path as the module wrote it and
// a repeat costs no mapping.
std::optional<file_identity> watched_identity(posix::change_watch& watch, const drive_table& drives,
                                              std::uint64_t drives_id, folder_listings& listings,
                                              walk_cache& walks, std::string_view path) {
  thread_local std::string key;
  key.assign(reinterpret_cast<const char*>(&drives_id), sizeof drives_id);
  key += path;
  if (const auto* known = watch.find(key)) {
    if (!known->every_time) return known->result;  // from memory: no call to wait on
    const share_watch::call watched(path);
    struct stat st;
    const auto found = locate_file(drives, listings, walks, path, st);
    if (!found) return std::nullopt;
    return file_identity_of(*found, st);
  }
  const share_watch::call watched(path);
  const auto lex = split_path(drives, path);
  if (!lex) return std::nullopt;
  const std::string exact = join(lex->base, lex->parts);

  posix::change_watch::way way;
  const bool followable = watch.watch_way(exact, way);
  struct stat st;
  walk_facts facts;
  const auto found = locate(*lex, exact, listings, walks, st, &facts);
  std::optional<file_identity> result;
  if (found && S_ISREG(st.st_mode)) result = file_identity_of(*found, st);

  // The walk names the root "".
  const auto same_folder = [](std::string_view walked, std::string_view watched) {
    return walked.empty() ? watched == "/" : walked == watched;
  };
  const auto on_way = [&](std::string_view folder) {
    return std::any_of(way.folders.begin(), way.folders.end(),
                       [&](const std::string& w) { return same_folder(folder, w); });
  };
  // Folder i of the way depends on the one name that follows it on the exact path, or on
  // every name when its listing was matched.
  std::vector<std::string_view> child_names(way.folders.size());
  for (std::size_t i = 0; i < way.folders.size(); ++i) {
    const bool matched =
        std::any_of(facts.deciding.begin(), facts.deciding.end(),
                    [&](const std::string& d) { return same_folder(d, way.folders[i]); });
    if (matched) continue;
    const std::size_t from = way.folders[i].size() == 1 ? 1 : way.folders[i].size() + 1;
    if (from > exact.size()) continue;
    const std::size_t to = std::min(exact.find('/', from), exact.size());
    child_names[i] = std::string_view(exact).substr(from, to - from);
  }
  // Looked at every time, until a notice about the way could make it followable.
  const auto every_time = [&] {
    watch.remember_every_time(key, way, child_names);
    return result;
  };
  if (!followable || facts.passed_over) return every_time();
  for (const auto& folder : facts.deciding)
    if (!on_way(folder)) return every_time();

  int file_id = -1;
  if (result) {
    const std::size_t slash = found->rfind('/');
    if (slash == std::string::npos ||
        !on_way(slash == 0 ? std::string_view("/") : std::string_view(*found).substr(0, slash)))
      return every_time();
    // Watched first, then looked at again: a change after this look sends its notice.
    file_id = watch.watch_file(*found);
    if (file_id < 0) return every_time();
    struct stat again;
    if (stat(found->c_str(), &again) != 0 || !S_ISREG(again.st_mode)) return std::nullopt;
    result = identity_of(again);
  }
  watch.remember(key, result, way, child_names, file_id, result ? *found : std::string());
  return result;
}

class posix_file final : public readable_file {
 public:
  posix_file(int fd, std::uint64_t size, std::string_view path)
      : fd_(fd), size_(size), path_(path) {}
  ~posix_file() override { ::close(fd_); }
  posix_file(const posix_file&) = delete;
  posix_file& operator=(const posix_file&) = delete;

  std::uint64_t size() const override { return size_; }

  bool read_at(std::uint64_t offset, std::size_t n, char* dst) const override {
    if (offset > size_ || n > size_ - offset) return false;
    const share_watch::call watched(path_);
    while (n != 0) {
      const ssize_t got = ::pread(fd_, dst, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;  // error, or the file shrank under us
      dst += got;
      offset += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::string path_;  // the module's, for the share watch
};

std::unique_ptr<posix_file> open_posix(const std::string& posix_path, std::string_view path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; fstat then refuses it.
  const int fd = ::open(posix_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    throw_if_short_of_resources(posix_path);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<posix_file>(fd, static_cast<std::uint64_t>(st.st_size), path);
}

}  // namespace

// Shared by the copies of one file system; a drive mapped anew makes a new one, so that its
// id always names one drive table.
struct file_system::state {
  folder_listings listings;
  walk_cache walks;
  const std::uint64_t id = next_id();

  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
};

drive_table default_drive_table() {
  return {{'C', "/etc/agngener"}};
}

file_system::file_system(drive_table drives)
    : drives_(std::move(drives)), state_(std::make_shared<state>()) {}

void file_system::map_drive(char letter, std::string dir) {
  drives_[ascii_upper(letter)] = std::move(dir);
  state_ = std::make_shared<state>();
}

// Each query that asks the file system is one call that the share watch sees
// (platform/share_watch.h); one that the change notices answer from memory waits on nothing.
std::optional<std::string> file_system::resolve(std::string_view path) const {
  const share_watch::call watched(path);
  struct stat st;
  return locate(drives_, state_->listings, state_->walks, path, st);
}

bool file_system::file_exists(std::string_view path) const {
  const share_watch::call watched(path);
  struct stat st;
  return locate_file(drives_, state_->listings, state_->walks, path, st).has_value();
}

std::optional<std::time_t> file_system::last_write_time(std::string_view path) const {
  const share_watch::call watched(path);
  struct stat st;
  if (!locate_file(drives_, state_->listings, state_->walks, path, st)) return std::nullopt;
  return st.st_mtime;
}

std::optional<file_identity> file_system::identity(std::string_view path) const {
  catch_up();
  return identity(path, caught_up);
}

void file_system::set_look_memory(std::size_t bytes) {
  posix::change_watch::set_memory_cap(bytes);
}
std::size_t file_system::look_memory_used() {
  return posix::change_watch::memory_used();
}

void file_system::catch_up() const {
  if (!follow_changes_) return;
  if (auto* watch = posix::change_watch::for_this_thread()) watch->catch_up();
}

std::optional<file_identity> file_system::identity(std::string_view path, caught_up_t) const {
  posix::change_watch* watch = follow_changes_ ? posix::change_watch::for_this_thread() : nullptr;
  if (!watch) {
    const share_watch::call watched(path);
    struct stat st;
    const auto found = locate_file(drives_, state_->listings, state_->walks, path, st);
    if (!found) return std::nullopt;
    return file_identity_of(*found, st);
  }
  return watched_identity(*watch, drives_, state_->id, state_->listings, state_->walks, path);
}

std::unique_ptr<readable_file> file_system::open(std::string_view path) const {
  const share_watch::call watched(path);
  const auto posix = resolve(path);
  if (!posix) return nullptr;
  return open_posix(*posix, path);
}

std::optional<std::string> file_system::read_whole(std::string_view path,
                                                   std::size_t max_bytes) const {
  const share_watch::call watched(path);
  const auto posix = resolve(path);
  if (!posix) return std::nullopt;
  const auto file = open_posix(*posix, path);
  if (!file) return std::nullopt;
  return read_to_end(file->size(), max_bytes,
                     [fd = file->fd()](char* dst, std::size_t n) -> std::optional<std::size_t> {
                       for (;;) {
                         const ssize_t got = ::read(fd, dst, n);
                         if (got < 0 && errno == EINTR) continue;
                         if (got < 0) return std::nullopt;
                         return static_cast<std::size_t>(got);
                       }
                     });
}

}  // namespace agn
