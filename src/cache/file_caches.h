// What the module derives from site files, kept between requests and checked against the file
// on every use: an INI value is read again once the INI file's identity changes, a version once
// the component's does. Each use costs one look at the file (its identity) instead of opening and
// reading it. Shared by the copies of a host environment; every platform's build has them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/file_looks.h"
#include "platform/cache_counts.h"
#include "platform/code_page.h"
#include "platform/file_system.h"
#include "platform/file_version.h"
#include "platform/identity_cache.h"
#include "platform/settle.h"
#include "platform/thread_number.h"

namespace agn {

class file_caches {
 public:
  // Entries per cache at most; a site with more files than this keeps the recent ones.
  static constexpr std::size_t default_capacity = 4096;

  explicit file_caches(std::int64_t settle_ns = settle_interval_ns,
                       std::size_t capacity = default_capacity);

  // Caches that keep nothing: every use reads the file, as a one-request host does. For files
  // changed in ways that leave the identity as it was (a second write through a shared mapping, to
  // a page already dirty, changes neither size nor times until the page is written back).
  static std::shared_ptr<file_caches> reading_every_time();

  // GetPrivateProfileString, remembered per file, section, key and default; look is the
  // request's look at file_name.
  std::string profile_string(const file_system& files, const code_page& ansi, const file_look& look,
                             std::string_view section, std::string_view key, std::string_view def,
                             std::string_view file_name);

  // The version of the regular file at path.
  struct version_lookup {
    bool exists = false;                  // a regular file is there
    std::optional<file_version> version;  // its version resource, when readable
  };
  // look: the request's look at path.
  version_lookup file_version_of(const file_system& files, const file_look& look,
                                 std::string_view path);

  // Whether values are kept at all, and the settle interval they are kept under: what a module
  // instance keeps in front of these caches (file_memo.h) follows the same rule.
  bool keeps() const { return keep_; }
  std::int64_t settle_ns() const { return profile_values_.settle_ns(); }

  // A use answered by what a module instance kept in front of these caches, counted as their hit.
  void count_kept_profile_string() { count(kept_profile_hits_); }
  void count_kept_version() { count(kept_version_hits_); }

  struct counts {
    cache_counts profile_values;
    cache_counts versions;
  };
  counts counters() const;

 private:
  // Counters per thread share, as the caches' own, so that threads write to lines of their own.
  struct alignas(64) share {
    std::atomic<std::uint64_t> n{0};
  };
  using shared_count = std::array<share, identity_cache<int>::shard_count>;
  static void count(shared_count& c) {
    c[thread_number() % c.size()].n.fetch_add(1, std::memory_order_relaxed);
  }
  static std::uint64_t total(const shared_count& c);

  bool keep_ = true;
  shared_count kept_profile_hits_{};
  shared_count kept_version_hits_{};
  identity_cache<std::string> profile_values_;
  identity_cache<std::optional<file_version>> versions_;
};

// Through the caches when there are any, straight from the files when caches is null; each
// file's identity taken from the request's looks when there are any.
std::string profile_string(file_caches* caches, const file_system& files, const code_page& ansi,
                           std::string_view section, std::string_view key, std::string_view def,
                           std::string_view file_name, file_looks* looks = nullptr);
file_caches::version_lookup file_version_of(file_caches* caches, const file_system& files,
                                            std::string_view path, file_looks* looks = nullptr);

}  // namespace agn
