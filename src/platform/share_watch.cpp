#include "platform/share_watch.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/ascii.h"

namespace agn {

share_not_answering::share_not_answering(std::string path)
    : host_resource_error("the site file " + path + " does not answer: is its share reachable?"),
      path_(std::move(path)) {}

namespace share_watch {
namespace {

using clock = std::chrono::steady_clock;

// What the watch sees of one thread: the call it is in (since 0: none) and the pool place its
// request holds.
struct thread_slot {
  std::mutex mutex;
  clock::rep since = 0;  // under mutex
  std::string path;      // under mutex: the call's
  bool marked = false;   // under mutex: the call's path was marked while it was held
  std::atomic<pool_places*> place{nullptr};
  // The owning thread's own: calls in progress, whether it holds a pool place, and whether
  // its request has come back from a held call (its later calls are not refused: the share
  // has answered it).
  int depth = 0;
  bool holds_place = false;
  bool came_back = false;
};

struct registry {
  std::mutex mutex;
  std::vector<thread_slot*> slots;  // under mutex
  // Paths not answering, each in the folded form that compares them, with the form shown.
  std::vector<std::pair<std::string, std::string>> marked;  // under mutex
  std::atomic<std::size_t> marked_count{0};
};

// Never destroyed: threads still held at the process's end use it.
registry& watch() {
  static registry* const r = new registry;
  return *r;
}

// One form for the spellings of a path that name the same file.
std::string folded(std::string_view path) {
  std::string key(path);
  for (char& c : key) c = c == '/' ? '\\' : ascii_lower(c);
  return key;
}

// A thread's slot is made at its first call and kept for the rest of the process: a
// thread-local object with a destructor would be run, in a library that a web server unloads
// while its threads live on, by code that is no longer there. Threads are few and long-lived;
// those that end leave a slot of a few dozen bytes that the looks pass over.
thread_slot& this_thread_slot() {
  thread_local thread_slot* own = nullptr;
  if (own == nullptr) {
    auto* made = new thread_slot;
    registry& r = watch();
    std::lock_guard lock(r.mutex);
    r.slots.push_back(made);
    own = made;
  }
  return *own;
}

void unmark(const std::string& key) {
  registry& r = watch();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.marked, [&](const auto& m) { return m.first == key; });
  r.marked_count.store(r.marked.size(), std::memory_order_relaxed);
}

}  // namespace

call::call(std::string_view path) {
  thread_slot& s = this_thread_slot();
  outer_ = s.depth++ == 0;
  if (!outer_) return;
  registry& r = watch();
  if (!s.came_back && r.marked_count.load(std::memory_order_relaxed) != 0) {
    const std::string key = folded(path);
    std::unique_lock lock(r.mutex);
    for (const auto& [marked_key, shown] : r.marked) {
      if (marked_key == key) {
        std::string named = shown;
        lock.unlock();
        --s.depth;
        throw share_not_answering(std::move(named));
      }
    }
  }
  std::lock_guard lock(s.mutex);
  s.path.assign(path);
  s.marked = false;
  s.since = clock::now().time_since_epoch().count();
}

call::~call() {
  thread_slot& s = this_thread_slot();
  --s.depth;
  if (!outer_) return;
  bool was_marked = false;
  std::string key;
  {
    std::lock_guard lock(s.mutex);
    if (clock::now().time_since_epoch().count() - s.since >=
        std::chrono::duration_cast<clock::duration>(set_aside_after).count()) {
      s.came_back = true;
    }
    s.since = 0;
    if (s.marked) {
      was_marked = true;
      key = folded(s.path);
    }
  }
  if (was_marked) unmark(key);
}

void look() {
  registry& r = watch();
  const clock::rep now = clock::now().time_since_epoch().count();
  const auto ticks = [](std::chrono::milliseconds d) {
    return std::chrono::duration_cast<clock::duration>(d).count();
  };
  std::lock_guard lock(r.mutex);
  for (thread_slot* s : r.slots) {
    std::lock_guard slot_lock(s->mutex);
    if (s->since == 0 || now - s->since < ticks(set_aside_after)) continue;
    if (pool_places* p = s->place.exchange(nullptr, std::memory_order_acq_rel)) {
      p->set_aside.fetch_add(1, std::memory_order_relaxed);
      p->counted.fetch_sub(1, std::memory_order_release);
    }
    if (s->marked || now - s->since < ticks(not_answering_after)) continue;
    s->marked = true;
    std::string key = folded(s->path);
    const bool known = std::any_of(r.marked.begin(), r.marked.end(),
                                   [&](const auto& m) { return m.first == key; });
    if (!known) r.marked.emplace_back(std::move(key), s->path);
  }
  r.marked_count.store(r.marked.size(), std::memory_order_relaxed);
}

std::size_t paths_not_answering() {
  return watch().marked_count.load(std::memory_order_relaxed);
}

bool hold_place(pool_places& places) {
  thread_slot& s = this_thread_slot();
  if (s.holds_place) return false;
  s.holds_place = true;
  s.came_back = false;
  s.place.store(&places, std::memory_order_release);
  return true;
}

bool give_place_back() {
  thread_slot& s = this_thread_slot();
  s.holds_place = false;
  return s.place.exchange(nullptr, std::memory_order_acq_rel) != nullptr;
}

}  // namespace share_watch
}  // namespace agn
