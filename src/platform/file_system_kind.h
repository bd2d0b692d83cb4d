// What kind of file system holds a file, as far as the module must know it: whether a file's
// identity (file_identity without its content digest) changes with every change of its bytes.
// Declared once; platform/posix/ asks statfs (f_type), platform/win32/ the volume's file system
// name. The POSIX file system digests the bytes where the answer is by_reading; the Windows one
// does not yet (a site on a FAT or exFAT volume of a Windows host keeps that gap).
//
// Seen in the identity (every_change):
// - local disk and memory file systems (ext2/3/4, xfs, btrfs, f2fs, jfs, reiserfs, zfs, tmpfs,
//   ramfs) and overlays of them: every write, truncation and setting of times moves the change
//   time, and a file replaced by another has another inode number;
// - NFS: the server's change time and file id come with the attributes, and the server moves
//   that change time on every write and every setting of times, so a copy that keeps the
//   times still changes it; what shows is delayed only by the client's attribute cache;
// - SMB/CIFS: the server sends its change time with every query (a Windows server's NTFS
//   change time, a Samba server's POSIX ctime), which moves in the same way; inode numbers are
//   the server's unless the share is mounted noserverino, and even then the change time tells.
//
// Not seen (by_reading), so the bytes are digested at a bound:
// - FUSE (SFTP shares and the like): SFTP carries no change time (the client reports the
//   modification time in its place) and the library numbers inodes by path, so a copy of the
//   same size that keeps its times (cp -p, rsync -a, an unzip) leaves the identity as it was;
// - FAT and exFAT (no change time), 9p, and every file system not named above: an unknown
//   kind is read, which costs a read a second of each file used, never a hidden change.
#pragma once

#include <string>

namespace agn {

enum class content_sight {
  every_change,  // the identity moves with every change of the bytes
  by_reading     // it may not: the bytes must be read to see a change
};

struct file_system_kind {
  std::string name;  // "ext4", "nfs", "fuse", ... or the type number when unknown
  content_sight sight = content_sight::by_reading;
};

// The kind of the file system that holds the file or folder at native_path (the host's own
// path); by_reading when it cannot be told.
file_system_kind file_system_kind_of(const std::string& native_path);

// How old a content digest may be before it is taken again.
inline constexpr long long content_check_interval_ns = 1'000'000'000;

}  // namespace agn
