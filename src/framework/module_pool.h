// The pool of web-module instances: at most a fixed number serve requests at once; an
// instance whose request has ended stays idle, fields as left, for a later request. A request
// held in a file-system call on a share that does not answer is set aside by the share watch
// (platform/share_watch.h): it keeps its instance but no longer counts, so that the fixed
// number counts the requests at work.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/share_watch.h"
#include "platform/thread_number.h"

namespace agn {

template <class Module>
class module_pool {
 public:
  using factory = std::function<std::unique_ptr<Module>()>;

  module_pool(std::size_t max_active, factory make) : max_(max_active), make_(std::move(make)) {}
  ~module_pool() {
    for (home& h : homes_) delete h.idle.load(std::memory_order_relaxed);
  }
  module_pool(const module_pool&) = delete;
  module_pool& operator=(const module_pool&) = delete;

  class lease {
   public:
    lease(module_pool& pool, std::unique_ptr<Module> m, bool watched)
        : pool_(&pool), module_(std::move(m)), watched_(watched) {}
    lease(lease&& other) noexcept = default;
    lease& operator=(lease&&) = delete;
    lease(const lease&) = delete;
    ~lease() {
      if (module_) pool_->give_back(std::move(module_), watched_);
    }
    Module& operator*() const { return *module_; }
    Module* operator->() const { return module_.get(); }

   private:
    module_pool* pool_;
    std::unique_ptr<Module> module_;
    bool watched_;  // its place is the one the share watch may set aside
  };

  // An idle instance, or a new one; nothing when max_active instances are in use (the share
  // watch looks for held requests to set aside first). A thread gets back the instance it
  // last gave back when it is still idle, its memory still in this core's caches, without
  // taking the pool's lock.
  std::optional<lease> acquire() {
    std::atomic<std::size_t>& counted = places_.counted;
    std::size_t active = counted.load(std::memory_order_relaxed);
    bool looked = false;
    do {
      if (active >= max_ && !looked) {
        share_watch::look();
        looked = true;
        active = counted.load(std::memory_order_relaxed);
      }
      if (active >= max_) {
        refusals_.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
      }
    } while (!counted.compare_exchange_weak(active, active + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed));
    const bool watched = share_watch::hold_place(places_);
    std::unique_ptr<Module> m(own_home().idle.exchange(nullptr, std::memory_order_acquire));
    if (!m) {
      try {
        m = take_idle_or_make();
      } catch (...) {
        give_place_back(watched);
        throw;
      }
    }
    return std::optional<lease>(std::in_place, *this, std::move(m), watched);
  }

  // Requests at work (set-aside ones not counted), and those set aside.
  std::size_t active() const { return places_.counted.load(std::memory_order_relaxed); }
  std::size_t set_aside() const { return places_.set_aside.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return max_; }
  // Requests refused since the start because every instance was in use.
  std::uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }
  std::size_t idle() const {
    std::lock_guard lock(mutex_);
    std::size_t count = idle_.size();
    for (const home& h : homes_) count += h.idle.load(std::memory_order_relaxed) != nullptr;
    return count;
  }

 private:
  // Where a thread leaves the instance it gave back. Threads share homes by their number.
  struct alignas(64) home {
    std::atomic<Module*> idle{nullptr};
  };
  static constexpr std::size_t home_count = 16;

  home& own_home() { return homes_[thread_number() % home_count]; }

  // No instance at the caller's home: one from the shared list, or a new one while fewer
  // than max_active exist besides those of set-aside requests, or else one idle at another
  // thread's home. An instance is made idle before its place is given back, so when that
  // many exist and the caller holds a place, one of them is idle or is being made so: the
  // caller looks again until it has it.
  std::unique_ptr<Module> take_idle_or_make() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
          std::unique_ptr<Module> m = std::move(idle_.back());
          idle_.pop_back();
          return m;
        }
        if (made_ < max_ + places_.set_aside.load(std::memory_order_acquire)) {
          ++made_;
          break;
        }
        for (home& h : homes_) {
          if (Module* m = h.idle.exchange(nullptr, std::memory_order_acquire)) {
            return std::unique_ptr<Module>(m);
          }
        }
      }
      std::this_thread::yield();
    }
    try {
      return make_();
    } catch (...) {
      std::lock_guard lock(mutex_);
      --made_;
      throw;
    }
  }

  void give_back(std::unique_ptr<Module> m, bool watched) {
    Module* expected = nullptr;
    if (own_home().idle.compare_exchange_strong(expected, m.get(), std::memory_order_release,
                                                std::memory_order_relaxed)) {
      m.release();
    } else {
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(m));
    }
    give_place_back(watched);
  }

  void give_place_back(bool watched) {
    if (!watched || share_watch::give_place_back()) {
      places_.counted.fetch_sub(1, std::memory_order_release);
    } else {
      places_.set_aside.fetch_sub(1, std::memory_order_release);
    }
  }

  const std::size_t max_;
  factory make_;
  mutable std::mutex mutex_;
  std::size_t made_ = 0;  // instances in existence
  share_watch::pool_places places_;
  std::atomic<std::uint64_t> refusals_{0};
  std::vector<std::unique_ptr<Module>> idle_;
  std::array<home, home_count> homes_;
};

}  // namespace agn
