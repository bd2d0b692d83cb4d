// A site file on a share that has stopped answering holds the file-system call that looks at
// it (a stat, an open, a read) for as long as the share is away. The share watch sees every
// call of the module's file system while it is in progress, and keeps a hung one from costing
// more than its own request:
//  - a call that has not returned within set_aside_after no longer counts its request in the
//    instance pool: the request is not at work, only waiting, and the pool's refusal is kept
//    for requests that are;
//  - a call that has not returned within not_answering_after marks its file (or folder) as
//    not answering; until a call held on it returns, every further call on that path fails at
//    once with share_not_answering, which the application answers 503 with Retry-After,
//    naming the path.
// The hosts' stall watch looks every 20 ms; the pool looks before it refuses a request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/host_resource_error.h"

namespace agn {

class share_not_answering : public host_resource_error {
 public:
  explicit share_not_answering(std::string path);
  // The path as the module wrote it ("D:\Sitios\Rrhh\pelvor\bin\Nomina.ocx").
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

namespace share_watch {

inline constexpr std::chrono::milliseconds set_aside_after{50};
inline constexpr std::chrono::milliseconds not_answering_after{250};

// Around one file-system call on a module path; calls inside it are part of it. Throws
// share_not_answering when the path is marked as not answering.
class call {
 public:
  explicit call(std::string_view path);
  ~call();
  call(const call&) = delete;
  call& operator=(const call&) = delete;

 private:
  bool outer_;
};

// Sets aside the pool places of the calls held past set_aside_after and marks the paths of
// those held past not_answering_after.
void look();

// Paths marked as not answering now.
std::size_t paths_not_answering();

// A pool's places: in use and counted, and in use by a request set aside.
struct pool_places {
  std::atomic<std::size_t> counted{0};
  std::atomic<std::size_t> set_aside{0};
};

// The place this thread's request takes in places, and its return: true when it is still
// counted and the caller uncounts it, false when look() set it aside (and has uncounted it;
// the caller ends the set-aside). One place a thread is watched: hold_place is false, and the
// place is not, while the thread holds another.
bool hold_place(pool_places& places);
bool give_place_back();

}  // namespace share_watch
}  // namespace agn
