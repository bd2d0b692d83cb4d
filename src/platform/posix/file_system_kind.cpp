#include "platform/file_system_kind.h"

#include <sys/statfs.h>

#include <cstdio>

namespace agn {

file_system_kind file_system_kind_of(const std::string& native_path) {
  struct statfs fs;
  if (statfs(native_path.c_str(), &fs) != 0) return {"unknown", content_sight::by_reading};
  struct known {
    unsigned long type;
    const char* name;
    content_sight sight;
  };
  static constexpr known table[] = {
      {0xEF53, "ext4", content_sight::every_change},  // ext2, ext3 and ext4 share it
      {0x58465342, "xfs", content_sight::every_change},
      {0x9123683E, "btrfs", content_sight::every_change},
      {0xF2F52010, "f2fs", content_sight::every_change},
      {0x3153464A, "jfs", content_sight::every_change},
      {0x52654973, "reiserfs", content_sight::every_change},
      {0x2FC12FC1, "zfs", content_sight::every_change},
      {0x01021994, "tmpfs", content_sight::every_change},
      {0x858458F6, "ramfs", content_sight::every_change},
      {0x794C7630, "overlay", content_sight::every_change},
      {0x6969, "nfs", content_sight::every_change},
      {0xFF534D42, "cifs", content_sight::every_change},
      {0xFE534D42, "smb2", content_sight::every_change},
      {0x65735546, "fuse", content_sight::by_reading},
      {0x4D44, "vfat", content_sight::by_reading},
      {0x2011BAB0, "exfat", content_sight::by_reading},
      {0x01021997, "9p", content_sight::by_reading},
  };
  const auto type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
  for (const known& k : table)
    if (k.type == type) return {k.name, k.sight};
  char number[24];
  std::snprintf(number, sizeof number, "0x%lX", type);
  return {number, content_sight::by_reading};
}

}  // namespace agn
