// The pool of web-module instances: at most a fixed number serve requests at once; an
// instance whose request has ended stays idle, fields as left, for a later request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace agn {

template <class Module>
class module_pool {
 public:
  using factory = std::function<std::unique_ptr<Module>()>;

  module_pool(std::size_t max_active, factory make) : max_(max_active), make_(std::move(make)) {}

  class lease {
   public:
    lease(module_pool& pool, std::unique_ptr<Module> m) : pool_(&pool), module_(std::move(m)) {}
    lease(lease&& other) noexcept = default;
    lease& operator=(lease&&) = delete;
    lease(const lease&) = delete;
    ~lease() {
      if (module_) pool_->give_back(std::move(module_));
    }
    Module& operator*() const { return *module_; }
    Module* operator->() const { return module_.get(); }

   private:
    module_pool* pool_;
    std::unique_ptr<Module> module_;
  };

  // An idle instance, or a new one; nothing when max_active instances are in use.
  std::optional<lease> acquire() {
    std::unique_ptr<Module> m;
    {
      std::lock_guard lock(mutex_);
      if (active_ >= max_) {
        refusals_.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
      }
      ++active_;
      if (!idle_.empty()) {
        m = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!m) {
      try {
        m = make_();
      } catch (...) {
        std::lock_guard lock(mutex_);
        --active_;
        throw;
      }
    }
    return std::optional<lease>(std::in_place, *this, std::move(m));
  }

  std::size_t active() const {
    std::lock_guard lock(mutex_);
    return active_;
  }
  std::size_t capacity() const { return max_; }
  // Requests refused since the start because every instance was in use.
  std::uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }
  std::size_t idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  void give_back(std::unique_ptr<Module> m) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(m));
    --active_;
  }

  const std::size_t max_;
  factory make_;
  mutable std::mutex mutex_;
  std::size_t active_ = 0;
  std::atomic<std::uint64_t> refusals_{0};
  std::vector<std::unique_ptr<Module>> idle_;
};

}  // namespace agn
