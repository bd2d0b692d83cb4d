// The facts of a file found on a POSIX host: identity, content digest and reads (see
// file_facts.h).
#include "platform/posix/file_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/file_system_kind.h"
#include "platform/posix/change_watch.h"
#include "platform/posix/path_lookup.h"
#include "platform/settle.h"
#include "platform/share_watch.h"

namespace agn::posix {
namespace {

// Whether the identity of a file on device dev (at path) moves with every change of its bytes.
// Asked of the platform once per device and thread, and again once the answer is a second old,
// since a device number freed by an unmount may come back with another file system.
bool identity_shows_content(dev_t dev, const std::string& path) {
  struct known {
    dev_t dev;
    bool shows;
    std::int64_t asked_ns;
  };
  thread_local std::vector<known> devices;
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);  // the cheapest clock: a tick's precision will do
  const std::int64_t now = static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  for (known& k : devices) {
    if (k.dev != dev) continue;
    if (now - k.asked_ns >= 0 && now - k.asked_ns < content_check_interval_ns) return k.shows;
    k.shows = file_system_kind_of(path).sight == content_sight::every_change;
    k.asked_ns = now;
    return k.shows;
  }
  const bool shows = file_system_kind_of(path).sight == content_sight::every_change;
  if (devices.size() >= 64) devices.clear();
  devices.push_back({dev, shows, now});
  return shows;
}

// The bytes of a file whose identity cannot tell a change of them, digested at most once per
// content_check_interval_ns while its identity stays the same: the digest joins the identity,
// so whatever was derived from the file is dropped within that bound once the bytes differ.
// Shared by all threads (a digest taken on one serves all), in shards.
class content_digests {
 public:
  std::uint64_t of(const std::string& path, const file_identity& seen) {
    const std::int64_t now = wall_clock_ns();
    shard& s = shards_[std::hash<std::string>{}(path) % shards_.size()];
    {
      std::lock_guard lock(s.mutex);
      if (const auto it = s.digests.find(path);
          it != s.digests.end() && it->second.seen == seen && now - it->second.taken_ns >= 0 &&
          now - it->second.taken_ns < content_check_interval_ns)
        return it->second.digest;
    }
    const std::uint64_t digest = read_digest(path);
    std::lock_guard lock(s.mutex);
    if (s.digests.size() >= max_per_shard) s.digests.clear();
    s.digests[path] = taken{seen, digest, now};
    return digest;
  }

 private:
  static constexpr std::size_t max_per_shard = 1024;

  // Never 0, which stands for no digest; a file that cannot be read gets one of its own, so
  // that it differs from any digest of bytes (read again at the next bound).
  static std::uint64_t read_digest(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 1;
    std::uint64_t digest = 1469598103934665603ull;
    std::array<char, 65536> chunk;
    for (;;) {
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        digest = 1;
        break;
      }
      if (got == 0) break;
      const std::uint64_t h = std::hash<std::string_view>{}(
          std::string_view(chunk.data(), static_cast<std::size_t>(got)));
      digest = (digest ^ h) * 1099511628211ull;
    }
    ::close(fd);
    return digest <= 1 ? digest + 2 : digest;
  }

  struct taken {
    file_identity seen;
    std::uint64_t digest;
    std::int64_t taken_ns;
  };
  struct alignas(64) shard {
    std::mutex mutex;
    std::unordered_map<std::string, taken> digests;
  };
  std::array<shard, 16> shards_;
};

content_digests& digests() {
  static content_digests all;
  return all;
}

}  // namespace

file_identity file_identity_of(const std::string& posix_path, const struct stat& st) {
  file_identity identity = identity_of(st);
  if (!identity_shows_content(st.st_dev, posix_path))
    identity.content = digests().of(posix_path, identity);
  return identity;
}

bool posix_file::read_at(std::uint64_t offset, std::size_t n, char* dst) const {
  if (offset > size_ || n > size_ - offset) return false;
  const share_watch::call watched(path_);
  while (n != 0) {
    const ssize_t got = ::pread(fd_, dst, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // error, or the file shrank under us
    dst += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::unique_ptr<posix_file> open_posix(const std::string& posix_path, std::string_view path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; fstat then refuses it.
  const int fd = ::open(posix_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    throw_if_short_of_resources(posix_path);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<posix_file>(fd, static_cast<std::uint64_t>(st.st_size), path);
}

}  // namespace agn::posix
