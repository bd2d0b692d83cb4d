// The wall clock is read before the file's identity (the look keeps both), and the identity before
// the file's content, so that whatever is stored was derived from content at least as new as the
// identity it is kept under: a change after the look changes the identity of a settled file.
#include "cache/file_caches.h"

#include <algorithm>

#include "platform/profile_ini.h"

namespace agn {
namespace {

// The key of a lookup: code page, file, section and key, each ended by a NUL (no part holds a
// NUL where it counts: the reader cuts there), then the default. Built on the stack when it fits,
// so that a hit allocates nothing; a longer key goes to the heap. Not in a per-thread buffer: the
// Windows build's runtime (mingw-w64's emulated TLS) frees a thread's thread_local storage before
// it runs the destructors of the objects in it, so a thread_local string frees a stale pointer as
// each thread ends.
class profile_key {
 public:
  profile_key(std::string_view code_page_name, std::string_view file_name, std::string_view section,
              std::string_view key, std::string_view def) {
    const std::string_view parts[] = {code_page_name, file_name, section, key};
    std::size_t size = def.size();
    for (const std::string_view part : parts) size += part.size() + 1;
    char* start = on_stack_;
    if (size > sizeof on_stack_) {
      spill_.resize(size);
      start = spill_.data();
    }
    char* out = start;
    for (const std::string_view part : parts) {
      out = std::copy(part.begin(), part.end(), out);
      *out++ = '\0';
    }
    std::copy(def.begin(), def.end(), out);
    view_ = std::string_view(start, size);
  }
  profile_key(const profile_key&) = delete;
  profile_key& operator=(const profile_key&) = delete;

  std::string_view view() const { return view_; }

 private:
  char on_stack_[512];  // a file name of MAX_PATH and the rest
  std::string spill_;
  std::string_view view_;
};

}  // namespace

file_caches::file_caches(std::int64_t settle_ns, std::size_t capacity)
    : profile_values_(capacity, settle_ns), versions_(capacity, settle_ns) {}

std::uint64_t file_caches::total(const shared_count& c) {
  std::uint64_t sum = 0;
  for (const share& s : c) sum += s.n.load(std::memory_order_relaxed);
  return sum;
}

file_caches::counts file_caches::counters() const {
  counts c{profile_values_.counts(), versions_.counts()};
  c.profile_values.hits += total(kept_profile_hits_);
  c.versions.hits += total(kept_version_hits_);
  return c;
}

std::shared_ptr<file_caches> file_caches::reading_every_time() {
  auto caches = std::make_shared<file_caches>(settle_interval_ns, identity_cache<int>::shard_count);
  caches->keep_ = false;
  return caches;
}

std::string file_caches::profile_string(const file_system& files, const code_page& ansi,
                                        const file_look& look, std::string_view section,
                                        std::string_view key, std::string_view def,
                                        std::string_view file_name) {
  const auto& identity = look.identity;
  if (!identity || !keep_)
    return get_private_profile_string(files, ansi, section, key, def, file_name);
  const profile_key cache_key(ansi.name(), file_name, section, key, def);
  if (auto value = profile_values_.find(cache_key.view(), *identity)) return std::move(*value);
  std::string value = get_private_profile_string(files, ansi, section, key, def, file_name);
  profile_values_.store(cache_key.view(), *identity, look.seen_at_ns, value);
  return value;
}

file_caches::version_lookup file_caches::file_version_of(const file_system& files,
                                                         const file_look& look,
                                                         std::string_view path) {
  const auto& identity = look.identity;
  if (!identity) return {};
  if (keep_)
    if (auto version = versions_.find(path, *identity)) return {true, *version};
  // A file that cannot be opened now (no descriptor left, no permission) is not remembered.
  const auto file = files.open(path);
  if (!file) return {true, std::nullopt};
  auto version = read_file_version(*file);
  if (keep_) versions_.store(path, *identity, look.seen_at_ns, version);
  return {true, version};
}

std::string profile_string(file_caches* caches, const file_system& files, const code_page& ansi,
                           std::string_view section, std::string_view key, std::string_view def,
                           std::string_view file_name, file_looks* looks) {
  if (caches) {
    return caches->profile_string(files, ansi, look_at(files, looks, file_name), section, key, def,
                                  file_name);
  }
  return get_private_profile_string(files, ansi, section, key, def, file_name);
}

file_caches::version_lookup file_version_of(file_caches* caches, const file_system& files,
                                            std::string_view path, file_looks* looks) {
  if (caches) return caches->file_version_of(files, look_at(files, looks, path), path);
  if (!(looks ? looks->at(files, path).identity.has_value() : files.file_exists(path))) return {};
  return {true, read_file_version_at(files, path)};
}

}  // namespace agn
