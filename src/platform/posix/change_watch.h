// What this thread has looked at and what the kernel's change notices (inotify) say about it
// since: a look at a file repeated while no notice has come for the file or for any folder on
// its way is answered from the first look, without a system call.
//
// Why it holds: a notice is queued by the very system call that makes the change, before that
// call returns, so a change completed before catch_up() began is among the notices it reads.
// Each folder on the way is watched, from the root down, before the file is looked at, and the
// file too before its stamp is taken; any change of a watched folder's entries (a name created,
// removed, renamed, its rights changed) or of the file's content or metadata through any of
// its names drops every look that depends on it. A mount or unmount anywhere drops them all, as
// does a full notice queue.
//
// Not watched, so always looked at afresh: paths through a symbolic link, paths on file systems
// other than local disk ones (a network share's changes made elsewhere send no notice), and
// anything when the system refuses more watches. One per thread: no lock.
#pragma once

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

// What a look found: a regular file's stamp, or nothing there.
using look_result = std::optional<file_stamp>;

class change_watch {
 public:
  // Looks remembered at most; past this the watch starts over.
  static constexpr std::size_t max_looks = 4096;

  // This thread's watch, made on first use; null where notices cannot be had (no inotify, no
  // mount table to follow).
  static change_watch* for_this_thread();

  ~change_watch();
  change_watch(const change_watch&) = delete;
  change_watch& operator=(const change_watch&) = delete;

  // Reads every notice queued so far and drops the looks they concern. One system call when
  // nothing has changed.
  void catch_up();

  // The remembered look for key, if nothing has changed since it was made.
  const look_result* find(std::string_view key);

  // Watches every folder on the way to the posix path exact ("/" first), as far as they
  // exist. False when the path cannot be followed (a link on the way, a file system without
  // reliable notices, no watch to be had): then nothing about it may be remembered.
  struct way {
    std::vector<std::string> folders;  // the watched folders, root first
    std::vector<int> ids;              // their watch descriptors
  };
  bool watch_way(const std::string& exact, way& out);

  // Watches the file at posix path (not following a link there); its descriptor, or -1.
  int watch_file(const std::string& path);

  // Remembers result under key: dropped on a notice about the name after folder i of w
  // (child_names[i], or any name where child_names[i] is empty), or about file_id (unless -1).
  void remember(const std::string& key, const look_result& result, const way& w,
                const std::vector<std::string_view>& child_names, int file_id);

  // Looks answered and times started over since the watch was made, for tests.
  struct counts {
    std::uint64_t answered = 0;
    std::uint64_t restarts = 0;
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

  int notices_fd_;
  int mounts_fd_;
  int ready_fd_;  // epoll set of the two
  std::unordered_map<std::string, look_result, string_hash, std::equal_to<>> looks_;
  std::unordered_map<int, dependents> watched_;
  counts counts_;
};

}  // namespace agn::posix
