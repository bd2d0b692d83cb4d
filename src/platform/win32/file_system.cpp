// The file system on Windows: module paths used as they are (no drive table, no letter-case
// matching of our own: the system's names already match in any case), through the wide-char
// functions, in the "\\?\" form where a path is longer than MAX_PATH.
#include "platform/file_system.h"

#include <algorithm>

#include "platform/ascii.h"
#include "platform/read_to_end.h"
#include "platform/win32/windows_api.h"

namespace agn {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_directory(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The attributes and last-write time of what is at a path, links followed: a reparse point
// (symbolic link, junction) is opened, which reaches its target, and asked through its handle.
struct file_facts {
  DWORD attributes;
  FILETIME last_write;
};

std::optional<file_facts> facts_of(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return file_facts{data.dwFileAttributes, data.ftLastWriteTime};
  }
  const win32::handle_guard h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return file_facts{info.dwFileAttributes, info.ftLastWriteTime};
}

std::optional<file_facts> regular_file_facts(std::string_view path) {
  const auto native = win32::file_path(path);
  if (!native) return std::nullopt;
  const auto facts = facts_of(*native);
  if (!facts || is_directory(facts->attributes)) return std::nullopt;
  return facts;
}

// An open disk file for reading; a folder, a pipe or a device gives an invalid handle.
HANDLE open_for_reading(std::string_view path) {
  const auto native = win32::file_path(path);
  if (!native) return INVALID_HANDLE_VALUE;
  win32::handle_guard h(CreateFileW(native->c_str(), GENERIC_READ, share_all, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid() || GetFileType(h.get()) != FILE_TYPE_DISK) return INVALID_HANDLE_VALUE;
  return h.release();
}

// The most one ReadFile call is asked for.
constexpr std::size_t read_chunk = std::size_t{1} << 30;

class windows_file final : public readable_file {
 public:
  windows_file(HANDLE h, std::uint64_t size) : h_(h), size_(size) {}

  std::uint64_t size() const override { return size_; }

  bool read_at(std::uint64_t offset, std::size_t n, char* dst) const override {
    if (offset > size_ || n > size_ - offset) return false;
    while (n != 0) {
      // A positioned read on a synchronous handle: the offset rides in the OVERLAPPED.
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      const DWORD want = static_cast<DWORD>(std::min(n, read_chunk));
      DWORD got = 0;
      if (!ReadFile(h_.get(), dst, want, &got, &at) || got == 0) return false;
      dst += got;
      offset += got;
      n -= got;
    }
    return true;
  }

  HANDLE handle() const { return h_.get(); }

 private:
  win32::handle_guard h_;
  std::uint64_t size_;
};

std::unique_ptr<windows_file> open_file(std::string_view path) {
  HANDLE h = open_for_reading(path);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size) || size.QuadPart < 0) {
    CloseHandle(h);
    return nullptr;
  }
  return std::make_unique<windows_file>(h, static_cast<std::uint64_t>(size.QuadPart));
}

}  // namespace

struct file_system::state {};

drive_table default_drive_table() {
  return {};
}

file_system::file_system(drive_table drives)
    : drives_(std::move(drives)), state_(std::make_shared<state>()) {}

void file_system::map_drive(char letter, std::string dir) {
  // Kept for the hosts' settings only: Windows paths name their drives themselves.
  drives_[ascii_upper(letter)] = std::move(dir);
}

std::optional<std::string> file_system::resolve(std::string_view path) const {
  const auto native = win32::file_path(path);
  if (!native || !facts_of(*native)) return std::nullopt;
  return win32::to_utf8(*native);
}

bool file_system::file_exists(std::string_view path) const {
  return regular_file_facts(path).has_value();
}

std::optional<std::time_t> file_system::last_write_time(std::string_view path) const {
  const auto facts = regular_file_facts(path);
  if (!facts) return std::nullopt;
  // Whole seconds, rounded down also before 1970.
  const std::int64_t ticks =
      win32::ticks_of(facts->last_write) - win32::ticks_between_1601_and_1970;
  const std::int64_t per_second = 10'000'000;
  std::int64_t seconds = ticks / per_second;
  if (ticks % per_second < 0) --seconds;
  return static_cast<std::time_t>(seconds);
}

std::optional<file_identity> file_system::identity(std::string_view path) const {
  const auto native = win32::file_path(path);
  if (!native) return std::nullopt;
  const win32::handle_guard h(CreateFileW(native->c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid() || GetFileType(h.get()) != FILE_TYPE_DISK) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(h.get(), &info) || is_directory(info.dwFileAttributes) ||
      !GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic)) {
    return std::nullopt;
  }
  return file_identity{info.dwVolumeSerialNumber,
                       (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
                       (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                       win32::unix_nanoseconds(basic.LastWriteTime.QuadPart),
                       win32::unix_nanoseconds(basic.ChangeTime.QuadPart)};
}

// Every look asks the file system: there is nothing to catch up with.
// No look is remembered here: every look asks the file system.
void file_system::set_look_memory(std::size_t) {}
std::size_t file_system::look_memory_used() {
  return 0;
}

void file_system::catch_up() const {}

std::optional<file_identity> file_system::identity(std::string_view path, caught_up_t) const {
  return identity(path);
}

std::unique_ptr<readable_file> file_system::open(std::string_view path) const {
  return open_file(path);
}

std::optional<std::string> file_system::read_whole(std::string_view path,
                                                   std::size_t max_bytes) const {
  const auto file = open_file(path);
  if (!file) return std::nullopt;
  return read_to_end(
      file->size(), max_bytes,
      [h = file->handle()](char* dst, std::size_t n) -> std::optional<std::size_t> {
        DWORD got = 0;
        if (!ReadFile(h, dst, static_cast<DWORD>(std::min(n, read_chunk)), &got, nullptr)) {
          return std::nullopt;
        }
        return got;
      });
}

}  // namespace agn
