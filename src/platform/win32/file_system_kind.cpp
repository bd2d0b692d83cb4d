#include "platform/file_system_kind.h"

#include "platform/win32/windows_api.h"

namespace agn {

// NTFS and ReFS keep a change time that every write and every setting of times moves (a copy
// keeps the last-write time, not the change time), and so does a Windows or Samba server behind
// a network drive; FAT and exFAT keep none. The name comes from the volume that holds the path.
file_system_kind file_system_kind_of(const std::string& native_path) {
  const std::wstring path = win32::to_wide(native_path);
  wchar_t volume[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  if (!GetVolumePathNameW(path.c_str(), volume, MAX_PATH) ||
      !GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH)) {
    return {"unknown", content_sight::by_reading};
  }
  const std::string utf8 = win32::to_utf8(name);
  const bool sees = utf8 == "NTFS" || utf8 == "ReFS" || GetDriveTypeW(volume) == DRIVE_REMOTE;
  return {utf8, sees ? content_sight::every_change : content_sight::by_reading};
}

}  // namespace agn
