// A small number for each thread, in the order threads first ask for one: what per-thread
// shares of shared state (the caches' shards, the module pool's homes, the request counters)
// are chosen by, so that threads on different cores write to different cache lines. The first
// threads to ask get 0, 1, 2, ...: as many threads as there are shares each get one of their own.
#pragma once

#include <atomic>
#include <cstddef>

namespace agn {

inline std::size_t thread_number() {
  static std::atomic<std::size_t> threads_seen{0};
  thread_local const std::size_t number = threads_seen.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace agn
