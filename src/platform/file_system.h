// The host's file system, as the module sees it: Windows-form paths ("c:\ardeno.ini",
// "D:\Sitios\Erp\ardeno/bin/Prog.OCX", "\" and "/" both separating), shown in that form in
// every message. Declared once; platform/posix/ and platform/win32/ implement it, and the
// build picks one. On POSIX hosts a drive table maps each letter to a folder and a name
// missed exactly is matched without regard to letter case; on Windows paths are used as
// they are and the drive table is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace agn {

// Drive letter (upper case) to the POSIX folder that stands for it; plain data, read only by
// the POSIX implementation.
using drive_table = std::map<char, std::string>;

// Drive C: is /etc/agngener until mapped otherwise.
drive_table default_drive_table();

// What identifies a file and tells whether it changed: two identities are equal only while the
// same file is there with the same size and times. POSIX: st_dev, st_ino, st_size, st_mtim,
// st_ctim. Windows: the volume serial number, the file index, the size, the last-write and
// the change time (nanoseconds since 1970-01-01 UTC on both).
//
// content: on a file system whose identity cannot see a content change (see
// file_system_kind.h: no change time, or inode numbers made up by the client), a digest of
// the file's bytes, taken again once it is content_check_interval_ns old, so that a change that
// keeps size and times shows within that bound; 0 everywhere else.
struct file_identity {
  std::uint64_t volume;
  std::uint64_t file_id;
  std::uint64_t size;
  std::int64_t mtime_ns;
  std::int64_t ctime_ns;
  std::uint64_t content = 0;
  friend bool operator==(const file_identity&, const file_identity&) = default;
};

// An open regular file, read at offsets. Used by one thread at a time.
class readable_file {
 public:
  virtual ~readable_file() = default;
  // The size when the file was opened.
  virtual std::uint64_t size() const = 0;
  // Fills dst with the n bytes at offset; false when they are not all there (the file may
  // have shrunk since it was opened).
  virtual bool read_at(std::uint64_t offset, std::size_t n, char* dst) const = 0;
};

class file_system {
 public:
  // Copies share what the implementation remembers (the POSIX folder listings).
  explicit file_system(drive_table drives = default_drive_table());

  // Drive letter (any case) stands for the POSIX folder dir. Set up before serving.
  void map_drive(char letter, std::string dir);
  const drive_table& drives() const { return drives_; }

  // Every query below is about a regular file (symbolic links followed; a directory, a
  // device or a pipe is no file) and gives nothing, false or null when there is none.
  bool file_exists(std::string_view path) const;
  std::optional<std::time_t> last_write_time(std::string_view path) const;
  std::optional<file_identity> identity(std::string_view path) const;

  // For hosts that serve many requests: a look at a file that this thread has looked at
  // before, when nothing has changed it since, may be answered from the system's change
  // notices instead of the file (POSIX: inotify, on local file systems, for paths without a
  // symbolic link; Windows: every look asks the file system). A change made before a look
  // began is always seen. Off until set; copies keep the setting.
  void follow_changes(bool on) { follow_changes_ = on; }
  bool follows_changes() const { return follow_changes_; }
  // What the looks so remembered may take, all threads together, in bytes (POSIX; past it a
  // thread forgets its own and the memory goes back to the system), and take now.
  static constexpr std::size_t default_look_memory = 4 << 20;
  static void set_look_memory(std::size_t bytes);
  static std::size_t look_memory_used();

  // Takes in the change notices this thread has been sent so far. After it, the looks of
  // identity(path, caught_up) see every change made before the call, as identity(path) sees those
  // made before it: a request catches up once and looks at its files without doing it again.
  void catch_up() const;
  struct caught_up_t {};
  static constexpr caught_up_t caught_up{};
  std::optional<file_identity> identity(std::string_view path, caught_up_t) const;
  std::unique_ptr<readable_file> open(std::string_view path) const;
  // The whole file, or nothing when it holds more than max_bytes.
  std::optional<std::string> read_whole(std::string_view path, std::size_t max_bytes) const;

  // The host's own path of whatever exists at path (a folder too): the mapped and
  // case-matched POSIX path, or the full Windows path.
  std::optional<std::string> resolve(std::string_view path) const;

  struct state;  // the implementation's, defined beside it

 private:
  drive_table drives_;
  std::shared_ptr<state> state_;
  bool follow_changes_ = false;
};

}  // namespace agn
