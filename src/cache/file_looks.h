// What one request has seen of each file: the first use of a path looks at the file (one stat)
// and every later use within the same request gets that look, so that a request sees each file
// in one state and pays one system call for it however often it asks. The owner clears it at
// the start of every request, so the next request looks again and sees any change. Owned by
// one module instance and used by one thread at a time: no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/host_environment.h"
#include "platform/file_system.h"
#include "platform/settle.h"

namespace agn {

// A file's identity (none: no regular file there) and the wall clock read just before the look,
// which is what the settle rule must be given.
struct file_look {
  std::optional<file_identity> identity;
  std::int64_t seen_at_ns = 0;
};

class file_looks {
 public:
  // A request uses a handful of files; beyond this many the oldest looks are not kept, which
  // costs stats but never shows a stale state across requests.
  static constexpr std::size_t max_paths = 32;

  // Forgets every look, keeping the memory for the next request.
  void clear() {
    used_ = 0;
    caught_up_ = false;
  }

  // The file at path as this request first saw it.
  file_look at(const file_system& files, std::string_view path) {
    for (std::size_t i = 0; i < used_; ++i)
      if (entries_[i].path == path) return entries_[i].look;
    // The request's first look takes in the change notices sent so far; its later looks
    // see the files as of then. The wall clock is read once, before the first look: an
    // earlier reading only makes the settling rule stricter.
    if (!caught_up_) {
      first_look_ns_ = wall_clock_ns();
      files.catch_up();
      caught_up_ = true;
    }
    file_look look;
    look.seen_at_ns = first_look_ns_;
    look.identity = files.identity(path, file_system::caught_up);
    ++made_;
    if (used_ < max_paths) {
      if (used_ == entries_.size()) entries_.emplace_back();
      entries_[used_].path.assign(path);
      entries_[used_].look = look;
      ++used_;
    }
    return look;
  }

  // Looks made at the file system since this object was made, for tests and benchmarks.
  std::uint64_t looks_made() const { return made_; }

 private:
  struct entry {
    std::string path;
    file_look look;
  };
  std::vector<entry> entries_;  // the first used_ are this request's
  std::size_t used_ = 0;
  bool caught_up_ = false;
  std::int64_t first_look_ns_ = 0;  // the wall clock before this request's first look
  std::uint64_t made_ = 0;
};

// The file at path as the request keeping looks has seen it, or looked at now when there are
// none (the admin commands).
inline file_look look_at(const file_system& files, file_looks* looks, std::string_view path) {
  if (looks) return looks->at(files, path);
  file_look look;
  look.seen_at_ns = wall_clock_ns();
  look.identity = files.identity(path);
  return look;
}

// file_system's questions, answered from the request's look at the file when env keeps looks.
inline bool file_exists(const host_environment& env, std::string_view path) {
  if (!env.looks) return env.files.file_exists(path);
  return env.looks->at(env.files, path).identity.has_value();
}

inline std::optional<std::time_t> last_write_time(const host_environment& env,
                                                  std::string_view path) {
  if (!env.looks) return env.files.last_write_time(path);
  const auto identity = env.looks->at(env.files, path).identity;
  if (!identity) return std::nullopt;
  // Whole seconds, rounded down also before 1970, as both file systems give them.
  constexpr std::int64_t per_second = 1'000'000'000;
  std::int64_t seconds = identity->mtime_ns / per_second;
  if (identity->mtime_ns % per_second < 0) --seconds;
  return static_cast<std::time_t>(seconds);
}

}  // namespace agn
