// Windows paths on a POSIX file system. The handlers compose Windows-form paths
// ("c:\ardeno.ini", "D:\Sitios\Erp\ardeno/bin/Prog.OCX") and show them in that form; only
// the file-system access maps them to POSIX paths through the drive table.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace agn {

class folder_listings;

class drive_map {
 public:
  // Drive C: is /etc/agngener until map('C', ...) says otherwise.
  drive_map();

  // Drive letter (any case) stands for the POSIX folder dir.
  void map(char letter, std::string dir);
  const std::map<char, std::string>& drives() const { return drives_; }

  // The POSIX path of something that exists at a Windows-form path ("X:\a\b/c", "\" and "/"
  // both separating) or at a POSIX absolute path: the exact name first (one stat), then each
  // component matched without regard to letter case. Nothing when nothing is there or the
  // drive has no mapping.
  std::optional<std::string> resolve(std::string_view path) const;

 private:
  friend bool file_exists(const drive_map& drives, std::string_view path);
  friend std::optional<std::time_t> file_last_write_time(const drive_map& drives,
                                                         std::string_view path);

  std::map<char, std::string> drives_;  // upper-case letters
  // Names of the folders the case-insensitive walk has read, revalidated by each folder's
  // stat on every use; shared by the copies of this map.
  std::shared_ptr<folder_listings> listings_;
};

// A regular file exists at the path (symbolic links followed; a directory is no file).
bool file_exists(const drive_map& drives, std::string_view path);

// The last-write time of the regular file at the path (links followed), or nothing.
std::optional<std::time_t> file_last_write_time(const drive_map& drives, std::string_view path);

}  // namespace agn
