// The file system on POSIX hosts: Windows-form paths mapped through the drive table and looked
// up as path_lookup.h tells, the facts of the files found taken as file_facts.h tells, and the
// looks this thread's change watch answers from memory.
#include "platform/file_system.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/ascii.h"
#include "platform/posix/change_watch.h"
#include "platform/posix/file_facts.h"
#include "platform/posix/path_lookup.h"
#include "platform/read_to_end.h"
#include "platform/share_watch.h"

namespace agn {
namespace {

using posix::file_identity_of;
using posix::folder_listings;
using posix::identity_of;
using posix::join;
using posix::locate;
using posix::locate_file;
using posix::open_posix;
using posix::split_path;
using posix::walk_cache;
using posix::walk_facts;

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
