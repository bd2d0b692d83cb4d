// A bounded map from a file's name to something derived from the file, used only while the file
// is still the one it was derived from: the caller looks at the file (one stat) and hands its
// current identity to find(), which answers only when the identity is the stored one. Entries are
// stored only from files that had settled (settle.h), so an identity that stayed equal means the
// content did too.
//
// Shards, one per serving thread as far as there are enough: a thread finds its own shard's
// lock free of others, and no lock is shared by all threads. Each shard holds at most its part
// of the capacity, in entries and in bytes (the keys, the values' text and each entry's
// bookkeeping: keys are paths a request names, up to a request line long), and drops its least
// recently used entries to make room.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/cache_counts.h"
#include "platform/file_system.h"
#include "platform/settle.h"
#include "platform/thread_number.h"

namespace agn {

namespace detail {
struct string_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

template <class Value>
class identity_cache {
 public:
  static constexpr std::size_t shard_count = 16;

  static constexpr std::size_t default_byte_capacity = 2 << 20;

  // capacity: most entries in all shards together (at least one per shard); byte_capacity: most
  // bytes (at least one entry per shard).
  explicit identity_cache(std::size_t capacity, std::int64_t settle_ns = settle_interval_ns,
                          std::size_t byte_capacity = default_byte_capacity)
      : per_shard_(std::max<std::size_t>(1, capacity / shard_count)),
        per_shard_bytes_(byte_capacity / shard_count),
        settle_ns_(settle_ns) {}

  identity_cache(const identity_cache&) = delete;
  identity_cache& operator=(const identity_cache&) = delete;

  // The value stored for key while the file still has the identity current; an entry whose file
  // has changed is dropped.
  std::optional<Value> find(std::string_view key, const file_identity& current) {
    std::optional<Value> out;
    find_with(key, [&](const file_identity& identity, const Value& value) {
      if (identity != current) return false;
      out = value;
      return true;
    });
    return out;
  }

  // Hands the entry of key (its identity and value) to use, which tells whether it still holds
  // and takes what it needs of it; an entry that no longer holds is dropped. For values whose
  // validity takes more than one identity. True when an entry held.
  template <class Use>
  bool find_with(std::string_view key, Use&& use) {
    shard& s = my_shard();
    std::lock_guard lock(s.mutex);
    const auto it = s.index.find(key);
    if (it == s.index.end()) {
      s.misses.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (!use(std::as_const(it->second->identity), std::as_const(it->second->value))) {
      s.bytes -= it->second->bytes;
      s.lru.erase(it->second);
      s.index.erase(it);
      s.misses.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    s.hits.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Remembers value as derived from the file seen with identity, where seen_at_ns is the wall
  // clock read before the file was looked at; nothing is stored unless the file had settled.
  void store(std::string_view key, const file_identity& identity, std::int64_t seen_at_ns,
             Value value) {
    if (!identity_settled(identity, seen_at_ns, settle_ns_)) return;
    std::size_t value_bytes = 0;
    if constexpr (std::is_same_v<Value, std::string>) value_bytes = value.size();
    remember(key, identity, std::move(value), value_bytes);
  }

  // Stores value unconditionally: the caller has seen every file it depends on settled.
  // value_bytes: what the value holds on the heap.
  void remember(std::string_view key, const file_identity& identity, Value value,
                std::size_t value_bytes = 0) {
    const std::size_t bytes = 2 * key.size() + value_bytes + sizeof(entry) + 96;
    shard& s = my_shard();
    std::lock_guard lock(s.mutex);
    if (const auto it = s.index.find(key); it != s.index.end()) {
      s.bytes -= it->second->bytes;
      s.lru.erase(it->second);
      s.index.erase(it);
    }
    while (!s.lru.empty() && (s.index.size() >= per_shard_ || s.bytes + bytes > per_shard_bytes_)) {
      s.bytes -= s.lru.back().bytes;
      s.index.erase(s.lru.back().key);
      s.lru.pop_back();
      s.evictions.fetch_add(1, std::memory_order_relaxed);
    }
    s.lru.push_front(entry{std::string(key), identity, std::move(value), bytes});
    s.index.emplace(s.lru.front().key, s.lru.begin());
    s.bytes += bytes;
  }

  cache_counts counts() const {
    cache_counts c;
    for (const shard& s : shards_) {
      c.hits += s.hits.load(std::memory_order_relaxed);
      c.misses += s.misses.load(std::memory_order_relaxed);
      c.evictions += s.evictions.load(std::memory_order_relaxed);
      std::lock_guard lock(s.mutex);
      c.entries += s.index.size();
    }
    return c;
  }

  std::size_t capacity() const { return per_shard_ * shard_count; }
  std::int64_t settle_ns() const { return settle_ns_; }

 private:
  struct entry {
    std::string key;
    file_identity identity;
    Value value;
    std::size_t bytes;  // what it counts for in its shard's bytes
  };
  using entry_list = std::list<entry>;

  struct alignas(64) shard {
    mutable std::mutex mutex;
    entry_list lru;  // most recently used first
    std::unordered_map<std::string_view, typename entry_list::iterator, detail::string_hash,
                       std::equal_to<>>
        index;  // keys point into the entries' own strings
    std::size_t bytes = 0;
    std::atomic<std::uint64_t> hits{0}, misses{0}, evictions{0};
  };

  shard& my_shard() { return shards_[thread_number() % shard_count]; }

  std::size_t per_shard_;
  std::size_t per_shard_bytes_;
  std::int64_t settle_ns_;
  std::array<shard, shard_count> shards_;
};

}  // namespace agn
