// When a file's identity may be trusted to tell its next change: only once the file has been left
// alone for longer than any file system's timestamp resolution (FAT's is 2 s, Linux's a clock
// tick). A change made in the same tick as the reading could otherwise leave the identity as it
// was, and whatever was derived from the file would outlive its content.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/file_system.h"

namespace agn {

inline constexpr std::int64_t settle_interval_ns = 2'000'000'000;

// The file with this identity had been unchanged for longer than interval_ns at now_ns, the wall
// clock read before the file was looked at (a later reading would make the rule weaker). A
// time in the future, or a clock set back, counts as fresh. No overflow for any identity.
constexpr bool identity_settled(const file_identity& identity, std::int64_t now_ns,
                                std::int64_t interval_ns = settle_interval_ns) {
  const std::int64_t changed = std::max(identity.mtime_ns, identity.ctime_ns);
  return now_ns >= interval_ns && changed < now_ns - interval_ns;
}

// Nanoseconds since 1970-01-01 UTC, as file identities count them.
inline std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace agn
