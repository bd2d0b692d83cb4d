#include "platform/share_watch.h"

#include <algorithm>
#include <mutex>
#include <thread>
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

// What the watch sees of one thread: the call it is in and the pool place its request holds.
// The thread writes its call without a lock, as every look at a site file makes one: the
// path where it is (the caller's text, valid while the call lasts) and since when (0: in no
// call). A look claims a call by turning since into `claimed` and gives it back after; a
// call that ends while it is claimed waits for that, so the look reads the path, and sets
// the flags, only while the call is still in progress.
struct alignas(64) thread_slot {
  static constexpr clock::rep claimed = -1;
  std::atomic<clock::rep> since{0};
  std::atomic<const char*> path_data{nullptr};
  std::atomic<std::size_t> path_size{0};
  // Set by a look, while it claims the call: the call has been held past set_aside_after,
  // its path was marked (and this is it).
  bool seen_held = false;
  bool marked = false;
  std::string marked_path;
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
  s.path_data.store(path.data(), std::memory_order_relaxed);
  s.path_size.store(path.size(), std::memory_order_relaxed);
  s.since.store(clock::now().time_since_epoch().count(), std::memory_order_release);
}

call::~call() {
  thread_slot& s = this_thread_slot();
  --s.depth;
  if (!outer_) return;
  clock::rep v = s.since.load(std::memory_order_relaxed);
  for (;;) {
    if (v == thread_slot::claimed) {
      std::this_thread::yield();
      v = s.since.load(std::memory_order_relaxed);
    } else if (s.since.compare_exchange_weak(v, 0, std::memory_order_acq_rel)) {
      break;
    }
  }
  if (std::exchange(s.seen_held, false)) s.came_back = true;
  if (std::exchange(s.marked, false)) unmark(folded(s.marked_path));
}

void look() {
  registry& r = watch();
  const clock::rep now = clock::now().time_since_epoch().count();
  const auto ticks = [](std::chrono::milliseconds d) {
    return std::chrono::duration_cast<clock::duration>(d).count();
  };
  std::lock_guard lock(r.mutex);
  for (thread_slot* s : r.slots) {
    clock::rep since = s->since.load(std::memory_order_acquire);
    if (since == 0 || since == thread_slot::claimed || now - since < ticks(set_aside_after)) {
      continue;
    }
    if (!s->since.compare_exchange_strong(since, thread_slot::claimed, std::memory_order_acq_rel)) {
      continue;  // the call has ended meanwhile
    }
    s->seen_held = true;
    if (pool_places* p = s->place.exchange(nullptr, std::memory_order_acq_rel)) {
      p->set_aside.fetch_add(1, std::memory_order_relaxed);
      p->counted.fetch_sub(1, std::memory_order_release);
    }
    if (!s->marked && now - since >= ticks(not_answering_after)) {
      s->marked = true;
      s->marked_path.assign(s->path_data.load(std::memory_order_relaxed),
                            s->path_size.load(std::memory_order_relaxed));
      std::string key = folded(s->marked_path);
      const bool known = std::any_of(r.marked.begin(), r.marked.end(),
                                     [&](const auto& m) { return m.first == key; });
      if (!known) r.marked.emplace_back(std::move(key), s->marked_path);
    }
    s->since.store(since, std::memory_order_release);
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
