// The bounded whole-file read that both file system implementations share; each passes its
// own read call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace agn {

// The bytes of a file opened at size bytes, read until read_some gives 0, or nothing when it
// holds more than max_bytes or a read fails. read_some(dst, n) puts at most n bytes at dst and
// gives how many, or nothing on a failure. It reads up to one byte past the cap, so that a
// file grown since it was opened is refused too and one that shrank gives what it holds now.
template <class ReadSome>
std::optional<std::string> read_to_end(std::uint64_t size, std::size_t max_bytes,
                                       ReadSome read_some) {
  if (size > max_bytes) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      if (bytes.size() > max_bytes) return std::nullopt;
      bytes.resize(std::min(bytes.size() * 2, max_bytes + 1));
    }
    const std::optional<std::size_t> got = read_some(bytes.data() + have, bytes.size() - have);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    have += *got;
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace agn
