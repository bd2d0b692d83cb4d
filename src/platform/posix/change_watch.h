// What this thread has looked at and what the kernel's change notices (inotify) say about it
// since: a look at a file repeated while no notice has come for the file or for any folder on
// its way is answered from the first look, without a system call.
//
// Why it holds: a notice is queued by the very system call that makes the change, before that
// call returns, so a change completed before catch_up() began is among the notices it reads.
// Each folder on the way is watched, from the root down, before the file is looked at, and the
// file too before its identity is taken; any change of a watched folder's entries (a name created,
// removed, renamed, its rights changed) or of the file's content or metadata through any of
// its names drops every look that depends on it. A mount or unmount anywhere drops them all, as
// does a full notice queue.
//
// Some writes send no notice although they go through this kernel (Linux native AIO,
// io_submit): so a remembered look at a file is checked again with a stat once it is older
// than recheck_after_ns, and a write that changes the file's identity shows within that bound. A
// write through a shared mapping may leave the identity as it was; only reading the file tells.
//
// Not watched, so always looked at afresh: paths through a symbolic link, paths on file systems
// other than local disk ones (a network share's changes made elsewhere send no notice), a file
// that is itself a mount point or on such a file system, and anything when the system refuses
// more watches. That a path is of this kind is remembered too, under the same notices, so that
// looking at it every time costs no watch added again.
//
// Thread rule: one watch per thread (for_this_thread), used only by that thread, so no lock;
// whatever thread runs a request uses its own watch, and a look remembered on one thread is
// never answered on another. A host may hand requests to any thread (a pool of module
// threads too), provided each request runs on one thread from its catch-up to its last look:
// file_looks catches up at a request's first look, on the thread that makes it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/file_system.h"

namespace agn::posix {

struct string_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The identity of what stat() found.
inline file_identity identity_of(const struct stat& st) {
  constexpr std::int64_t per_second = 1'000'000'000;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * per_second + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * per_second + st.st_ctim.tv_nsec};
}

// What a look found: a regular file's identity, or nothing there.
using look_result = std::optional<file_identity>;

// What the watch knows of a path: a look it answers, or that the path cannot be followed and
// must be looked at every time.
struct remembered_look {
  look_result result;
  bool every_time = false;
  std::string file;             // the file's own path, looked at again within the bound
  std::int64_t checked_ns = 0;  // when it was last looked at (monotonic clock)
};

class change_watch {
 public:
  // Looks remembered at most; past this the watch starts over.
  static constexpr std::size_t max_looks = 4096;
  // What the looks of every thread's watch may take together, in bytes as counted by each look
  // remembered (its key and the names it depends on, with the containers' nodes): a watch whose
  // look would pass it starts over, and its memory goes back to the system (at most once a
  // second for the process); when the others hold it all, the look is not remembered. Counted
  // from a thread's start over on, so a look dropped by a notice still counts until then.
  static void set_memory_cap(std::size_t bytes);
  static std::size_t memory_cap();
  static std::size_t memory_used();
  // A remembered look at a file is looked at again (one stat) once older than this, for the
  // writes that send no notice.
  static constexpr std::int64_t recheck_after_ns = 1'000'000'000;

  // This thread's watch, made on first use; null where notices cannot be had (no inotify, no
  // mount table to follow).
  static change_watch* for_this_thread();

  ~change_watch();
  change_watch(const change_watch&) = delete;
  change_watch& operator=(const change_watch&) = delete;

  // Reads every notice queued so far and drops the looks they concern. One system call when
  // nothing has changed.
  void catch_up();

  // What is known of key, if nothing has changed since it was learnt: a look at a file older
  // than the bound is looked at again first (and dropped if the file's identity changed).
  const remembered_look* find(std::string_view key);

  // Watches every folder on the way to the posix path exact ("/" first), as far as they
  // exist. False when the path cannot be followed (a link on the way, a file system without
  // reliable notices, no watch to be had): then nothing about it may be remembered.
  struct way {
    std::vector<std::string> folders;  // the watched folders, root first
    std::vector<int> ids;              // their watch descriptors
  };
  bool watch_way(const std::string& exact, way& out);

  // Watches the file at posix path (not following a link there); its descriptor, or -1, also
  // when the file is a mount point or on a file system without reliable notices.
  int watch_file(const std::string& path);

  // Remembers result under key: dropped on a notice about the name after folder i of w
  // (child_names[i], or any name where child_names[i] is empty), or about file_id (unless -1).
  // file: the path of the file found (empty when none), looked at again within the bound.
  void remember(const std::string& key, const look_result& result, const way& w,
                const std::vector<std::string_view>& child_names, int file_id,
                const std::string& file);
  // Remembers that key cannot be followed, until a notice about the folders of w as above.
  void remember_every_time(const std::string& key, const way& w,
                           const std::vector<std::string_view>& child_names);

  // Looks answered, times started over, looks checked again for the bound and watches asked
  // of the kernel (inotify_add_watch) since the watch was made, for tests.
  struct counts {
    std::uint64_t answered = 0;
    std::uint64_t restarts = 0;
    std::uint64_t rechecks = 0;
    std::uint64_t watches_added = 0;
  };
  counts counters() const { return counts_; }
  // Looks remembered now, and the folders and files watched.
  std::size_t remembered() const { return looks_.size(); }
  std::size_t watched() const { return watched_.size(); }

 private:
  change_watch(int notices_fd, int mounts_fd, int ready_fd);

  struct dependents {
    std::unordered_map<std::string, std::unordered_set<std::string>> by_name;
    std::unordered_set<std::string> any;
  };

  void start_over();
  void drop(std::unordered_set<std::string>& keys);
  void on_notice(int wd, std::uint32_t mask, std::string_view name);
  bool depend(const std::string& key, const way& w,
              const std::vector<std::string_view>& child_names, int file_id,
              const std::string& file);

  int notices_fd_;
  int mounts_fd_;
  int ready_fd_;             // epoll set of the two
  std::int64_t now_ns_ = 0;  // the monotonic clock at the last catch_up()
  std::unordered_map<std::string, remembered_look, string_hash, std::equal_to<>> looks_;
  std::unordered_map<int, dependents> watched_;
  counts counts_;
  std::size_t bytes_ = 0;  // of memory_used(), this watch's
};

}  // namespace agn::posix
