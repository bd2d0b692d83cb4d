// What a cache has done since it was made: plain counters for the metrics page.
#pragma once

#include <cstdint>

namespace agn {

struct cache_counts {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;     // no entry, or one whose file has changed since
  std::uint64_t evictions = 0;  // entries dropped for room
  std::uint64_t entries = 0;
};

}  // namespace agn
