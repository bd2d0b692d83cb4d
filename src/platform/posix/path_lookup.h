// Paths on POSIX hosts: Windows-form paths mapped through the drive table. The lookup is
// lexical first ("\" and "/" separate, "." vanishes, ".." is clamped at the drive's folder, as
// Windows clamps it at a drive's root), then one stat of the exact name; only on a miss is each
// component matched without regard to letter case, because site folders copied from Windows keep
// names such as "Prog.OCX" that the menus write as "prog.ocx".
//
// Trailing dots and blanks of a component, which Windows drops, are kept: "prog.ocx." names
// another file here.
//
// Private to platform/posix: the file system's queries (file_system.cpp) walk paths through these.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/identity_cache.h"

namespace agn::posix {

// An open that failed for want of descriptors or memory says nothing about the file.
void throw_if_short_of_resources(const std::string& posix_path);

// The folder a path starts from ("" for the POSIX root) and its components, "." and ".."
// already applied.
struct lexical_path {
  std::string base;
  std::vector<std::string_view> parts;
};

std::optional<lexical_path> split_path(const drive_table& drives, std::string_view path);

std::string join(const std::string& base, const std::vector<std::string_view>& parts);

// The sorted names of a folder, read again whenever the folder's stat shows a change. A
// listing is only reused once the folder has been left alone for longer than any file
// system's timestamp resolution, so that a change made in the same tick as the reading
// cannot hide behind an unchanged identity.
class folder_listings {
 public:
  using names = std::vector<std::string>;

  std::shared_ptr<const names> of(const std::string& dir);

 private:
  static constexpr std::size_t max_folders = 4096;

  struct listing {
    file_identity when;
    bool trusted;
    std::shared_ptr<const names> entries;
  };

  static std::shared_ptr<const names> read(const std::string& dir);

  std::shared_mutex mutex_;
  std::unordered_map<std::string, listing> listings_;
};

// Where a case-insensitive walk led from an exact name that missed (or that it led nowhere),
// and the folders whose entries decided it: every folder from the first one in which the
// exact name missed, by its path. While each of them keeps its identity the walk would lead to
// the same place, so a repeated lookup costs a stat per folder instead of a scan of each
// listing, however many files the folders hold.
struct walk {
  std::optional<std::string> found;
  std::vector<std::pair<std::string, file_identity>> folders;
};

class walk_cache {
 public:
  // The remembered walk from exact, if its folders are unchanged; st is the stat of where it
  // led. Nothing known: returns false.
  bool recall(const std::string& exact, std::optional<std::string>& found, struct stat& st,
              std::vector<std::string>* deciding);

  // Keeps a walk whose folders had all settled at seen_at (the clock read before the walk).
  void keep(const std::string& exact, walk w, std::int64_t seen_at);

 private:
  identity_cache<walk> walks_{4096};
};

// What decided a lookup that missed the exact name: the folders whose listings were matched
// in any letter case, and whether a matching name was passed over (see match_entry).
struct walk_facts {
  std::vector<std::string> deciding;
  bool passed_over = false;
};

// The POSIX path of what exists at the lexical path lex, whose exact form is exact, with its
// stat (links followed); facts, when given, tells what decided it.
std::optional<std::string> locate(const lexical_path& lex, const std::string& exact,
                                  folder_listings& listings, walk_cache& walks, struct stat& st,
                                  walk_facts* facts = nullptr);

std::optional<std::string> locate(const drive_table& drives, folder_listings& listings,
                                  walk_cache& walks, std::string_view path, struct stat& st);

// The regular file at path with its stat (links followed), or nothing.
std::optional<std::string> locate_file(const drive_table& drives, folder_listings& listings,
                                       walk_cache& walks, std::string_view path, struct stat& st);

}  // namespace agn::posix
