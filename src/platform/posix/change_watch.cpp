#include "platform/posix/change_watch.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <malloc.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace agn::posix {
namespace {

// A folder's entries: a name made, removed or renamed, or its metadata (a child's rights);
// and the folder itself going away. Content changes of a file come through its own watch.
constexpr std::uint32_t folder_mask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                      IN_DONT_FOLLOW;
// A file's content or metadata, through any of its names (hard links too).
constexpr std::uint32_t file_mask =
    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

// Local disk and memory file systems, where every change passes through this kernel and so
// sends its notice. A network share (changed by its other clients), a FUSE file system or an
// overlay (changed in its layers underneath) may change without one.
bool sends_every_notice(const std::string& path) {
  struct statfs fs;
  if (statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
      return true;
    default:
      return false;
  }
}

// A mount point: what is seen there is another file system's, whose changes the watches of
// the folders around it do not follow, and which an unmount replaces without a notice about
// the file. Linux tells it of the file itself (statx); where it cannot, a device other than
// its folder's says the same.
bool is_mount_point(const std::string& path) {
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return true;
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat above;
  return stat(folder.c_str(), &above) != 0 ||
         above.st_dev != makedev(sx.stx_dev_major, sx.stx_dev_minor);
}

std::int64_t monotonic_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::atomic<std::size_t> cap_bytes{file_system::default_look_memory};
std::atomic<std::size_t> used_bytes{0};
std::atomic<std::int64_t> last_return_ns{0};

// What a remembered look costs the heap: its key in the table and in each set that depends on
// it, the name it depends by in each folder (with a set of its own) and its file's path, each
// string with its object and the allocator's header, each node with its links and bucket.
std::size_t look_cost(const std::string& key, std::size_t dependents,
                      const std::vector<std::string_view>& child_names, const std::string& file) {
  const auto text = [](std::size_t size) { return size + 48; };
  constexpr std::size_t node = 48;
  std::size_t cost = text(key.size()) + node + sizeof(remembered_look) + text(file.size());
  cost += (text(key.size()) + node) * dependents;
  for (const std::string_view name : child_names) cost += text(name.size()) + node + 96;
  return cost;
}

// The memory the threads' heaps hold free goes back to the system, at most once a second.
void return_free_memory() {
  const std::int64_t now = monotonic_ns();
  std::int64_t last = last_return_ns.load(std::memory_order_relaxed);
  if (now - last < 1'000'000'000 ||
      !last_return_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    return;
  }
  malloc_trim(0);
}

}  // namespace

void change_watch::set_memory_cap(std::size_t bytes) {
  cap_bytes.store(bytes);
}
std::size_t change_watch::memory_cap() {
  return cap_bytes.load(std::memory_order_relaxed);
}
std::size_t change_watch::memory_used() {
  return used_bytes.load(std::memory_order_relaxed);
}

change_watch* change_watch::for_this_thread() {
  struct holder {
    bool given_up = false;
    unsigned wait = 0;  // looks to go before trying again
    std::unique_ptr<change_watch> watch;
  };
  thread_local holder h;
  if (!h.watch && !h.given_up && h.wait-- == 0) {
    const int notices = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The mount table signals any mount or unmount in this namespace to poll().
    const int mounts = notices >= 0 ? open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC) : -1;
    const int ready = mounts >= 0 ? epoll_create1(EPOLL_CLOEXEC) : -1;
    epoll_event on_notice{EPOLLIN, {.fd = notices}};
    epoll_event on_mount{EPOLLPRI, {.fd = mounts}};
    if (ready >= 0 && epoll_ctl(ready, EPOLL_CTL_ADD, notices, &on_notice) == 0 &&
        epoll_ctl(ready, EPOLL_CTL_ADD, mounts, &on_mount) == 0) {
      h.watch.reset(new change_watch(notices, mounts, ready));
    } else {
      // Short of descriptors or memory for now (or of inotify instances, which others may
      // give back): try again a while later. No inotify or mount table here: never.
      const int code = errno;
      for (const int fd : {ready, mounts, notices})
        if (fd >= 0) close(fd);
      if (code == EMFILE || code == ENFILE || code == ENOMEM)
        h.wait = 4096;
      else
        h.given_up = true;
    }
  }
  return h.watch.get();
}

change_watch::change_watch(int notices_fd, int mounts_fd, int ready_fd)
    : notices_fd_(notices_fd), mounts_fd_(mounts_fd), ready_fd_(ready_fd) {}

change_watch::~change_watch() {
  used_bytes.fetch_sub(bytes_, std::memory_order_relaxed);
  close(ready_fd_);
  close(notices_fd_);
  close(mounts_fd_);
}

void change_watch::start_over() {
  // Closing the instance removes all its watches at once.
  const int fresh = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  epoll_event on_notice{EPOLLIN, {.fd = fresh}};
  if (fresh >= 0 && epoll_ctl(ready_fd_, EPOLL_CTL_ADD, fresh, &on_notice) == 0) {
    close(notices_fd_);  // leaves the epoll set with it
    notices_fd_ = fresh;
    watched_.clear();
  } else {
    if (fresh >= 0) close(fresh);
    // Keep the old instance (its watches stay, harmlessly); only the looks go.
    for (auto& [wd, deps] : watched_) {
      deps.by_name.clear();
      deps.any.clear();
    }
  }
  looks_.clear();
  used_bytes.fetch_sub(bytes_, std::memory_order_relaxed);
  bytes_ = 0;
  ++counts_.restarts;
}

void change_watch::drop(std::unordered_set<std::string>& keys) {
  for (const auto& key : keys) looks_.erase(key);
  keys.clear();
}

void change_watch::on_notice(int wd, std::uint32_t mask, std::string_view name) {
  if (mask & IN_Q_OVERFLOW) return start_over();
  const auto it = watched_.find(wd);
  if (it == watched_.end()) return;
  dependents& deps = it->second;
  drop(deps.any);
  const bool about_itself =
      name.empty() || (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
  if (about_itself) {
    for (auto& [child, keys] : deps.by_name) drop(keys);
    deps.by_name.clear();
  } else if (const auto named = deps.by_name.find(std::string(name)); named != deps.by_name.end()) {
    drop(named->second);
    deps.by_name.erase(named);
  }
  if (mask & IN_IGNORED) watched_.erase(it);
}

void change_watch::catch_up() {
  now_ns_ = monotonic_ns();
  // One epoll set holds both: asking it costs one cheap system call while nothing is ready.
  std::array<epoll_event, 2> ready_events;
  int ready;
  do {
    ready = epoll_wait(ready_fd_, ready_events.data(), ready_events.size(), 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return start_over();  // cannot tell: trust nothing remembered
  if (ready == 0) return;
  bool notices = false;
  for (int i = 0; i < ready; ++i) {
    if (ready_events[i].data.fd == mounts_fd_) {
      start_over();  // signalled once for each change of the mount table
    } else {
      notices = true;
    }
  }
  if (!notices) return;
  alignas(inotify_event) std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t got = read(notices_fd_, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0 && errno != EAGAIN) start_over();
      return;
    }
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof event;
      on_notice(event.wd, event.mask, std::string_view(name, strnlen(name, event.len)));
      at += sizeof event + event.len;
    }
  }
}

const remembered_look* change_watch::find(std::string_view key) {
  const auto it = looks_.find(key);
  if (it == looks_.end()) return nullptr;
  remembered_look& look = it->second;
  // A file found is looked at again within the bound; a name missing or a path that cannot
  // be followed need not be, as no write to a file's content makes or removes a name.
  if (look.result && now_ns_ - look.checked_ns >= recheck_after_ns) {
    ++counts_.rechecks;
    struct stat st;
    if (stat(look.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        identity_of(st) != *look.result) {
      looks_.erase(it);  // looked at afresh by the caller; its dependents drop nothing else
      return nullptr;
    }
    look.checked_ns = now_ns_;
  }
  if (!look.every_time) ++counts_.answered;
  return &look;
}

bool change_watch::watch_way(const std::string& exact, way& out) {
  out.folders.clear();
  out.ids.clear();
  if (exact.empty() || exact[0] != '/') return false;
  // "/", then every prefix ending before a "/" after it, down to the file's folder.
  std::size_t end = 0;
  while (end != std::string::npos) {
    std::string folder = end == 0 ? std::string("/") : exact.substr(0, end);
    const int wd = inotify_add_watch(notices_fd_, folder.c_str(), folder_mask);
    ++counts_.watches_added;
    if (wd < 0) {
      const int code = errno;
      if (code == ENOENT) return true;  // nothing deeper exists: the way ends here
      if (code == ENOTDIR) {
        // A file stops the way; a link there would lead elsewhere, unwatched.
        struct stat st;
        return lstat(folder.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
      }
      return false;  // no right to watch it, or no watch left
    }
    if (!sends_every_notice(folder)) return false;
    watched_.try_emplace(wd);
    out.folders.push_back(std::move(folder));
    out.ids.push_back(wd);
    end = exact.find('/', end + 1);
  }
  return true;
}

int change_watch::watch_file(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return -1;
  // The file itself passes the folders' test, and is no other file system's mount point.
  if (!sends_every_notice(path) || is_mount_point(path)) return -1;
  const int wd = inotify_add_watch(notices_fd_, path.c_str(), file_mask);
  ++counts_.watches_added;
  if (wd >= 0) watched_.try_emplace(wd);
  return wd;
}

bool change_watch::depend(const std::string& key, const way& w,
                          const std::vector<std::string_view>& child_names, int file_id,
                          const std::string& file) {
  const std::size_t cost = look_cost(key, w.ids.size() + (file_id >= 0 ? 1 : 0), child_names, file);
  const std::size_t cap = memory_cap();
  if (looks_.size() >= max_looks ||
      (bytes_ > 0 && used_bytes.load(std::memory_order_relaxed) + cost > cap)) {
    start_over();
    return_free_memory();
  }
  // A watch may have been dropped by a notice read between watching and now; then the look
  // cannot be kept, as nothing would tell of its next change.
  for (const int wd : w.ids)
    if (!watched_.contains(wd)) return false;
  if (file_id >= 0 && !watched_.contains(file_id)) return false;
  std::size_t used = used_bytes.load(std::memory_order_relaxed);
  do {
    if (used + cost > cap) return false;
  } while (!used_bytes.compare_exchange_weak(used, used + cost, std::memory_order_relaxed));
  bytes_ += cost;
  for (std::size_t i = 0; i < w.ids.size(); ++i) {
    dependents& deps = watched_[w.ids[i]];
    if (i < child_names.size() && !child_names[i].empty()) {
      deps.by_name[std::string(child_names[i])].insert(key);
    } else {
      deps.any.insert(key);
    }
  }
  if (file_id >= 0) watched_[file_id].any.insert(key);
  return true;
}

void change_watch::remember(const std::string& key, const look_result& result, const way& w,
                            const std::vector<std::string_view>& child_names, int file_id,
                            const std::string& file) {
  if (!depend(key, w, child_names, file_id, file)) return;
  looks_[key] = remembered_look{result, false, file, monotonic_ns()};
}

void change_watch::remember_every_time(const std::string& key, const way& w,
                                       const std::vector<std::string_view>& child_names) {
  if (!depend(key, w, child_names, -1, std::string())) return;
  looks_[key] = remembered_look{std::nullopt, true, std::string(), 0};
}

}  // namespace agn::posix
