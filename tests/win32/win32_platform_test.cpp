// The Win32 platform layer checked on Windows (or under Wine): the file system with its file
// identities and long paths, the system's private-profile reader, the code pages and the date
// stamp from the regional settings. A plain program (no test framework is cross-built):
// every failed check prints a line, and the exit status is the number of failures.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/site_config.h"
#include "pe_writer.h"
#include "platform/clock.h"
#include "platform/code_page.h"
#include "platform/file_system.h"
#include "platform/file_version.h"
#include "platform/profile_ini.h"

namespace {

using namespace agn;

// Raised by both check functions and by main's catch block; main returns it as the exit status.
int failures = 0;

// Only records a failure and goes on, so later lines must guard themselves before using a value
// that a failed check reported missing.
void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::printf("FAIL %s\n", what.c_str());
  }
}

// Needs nothing but operator== and prints only the label, so optionals and identities can be
// compared without being printable.
template <class A, class B>
void check_eq(const A& got, const B& want, const std::string& what) {
  if (!(got == want)) {
    ++failures;
    std::printf("FAIL %s\n", what.c_str());
  }
}

// Four bytes per UTF-16 unit is more than UTF-8 can need. A failed conversion, which includes
// empty input, returns 0 and gives an empty string.
std::string utf8(const std::wstring& w) {
  std::string out(static_cast<std::size_t>(w.size()) * 4 + 1, '\0');
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(),
                                    static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return out;
}

// UTF-8 never yields more UTF-16 units than it has bytes, so the input size is room enough.
std::wstring wide(const std::string& s) {
  std::wstring out(s.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(),
                                    static_cast<int>(out.size()));
  out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return out;
}

// Writes through the "\\?\" form, so that a path of any length can be made.
void write(const std::string& path, const std::string& bytes) {
  // The prefix turns off the system's path clean-up as well as the length limit, so the path must
  // be absolute, with backslashes and no "." or ".." in it.
  const std::wstring w = L"\\\\?\\" + wide(path);
  HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  // Not counted as an ordinary failed check: the exception reaches main and ends the remaining
  // checks.
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot write " + path);
  DWORD done = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  CloseHandle(h);
}

// Creates one level, so the parent must exist already. The result is ignored, and a folder that is
// already there does no harm.
void make_dir(const std::string& path) {
  CreateDirectoryW((L"\\\\?\\" + wide(path)).c_str(), nullptr);
}

void set_mtime(const std::string& path, std::time_t when) {
  const std::wstring w = L"\\\\?\\" + wide(path);
  HANDLE h = CreateFileW(w.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A FILETIME counts 100 ns ticks from 1601, which lies 11644473600 seconds before the Unix
  // epoch; time 0 therefore becomes 116444736000000000.
  const auto ticks = static_cast<unsigned long long>((when + 11644473600LL) * 10000000LL);
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // The two null pointers leave the creation and access times as they are.
  SetFileTime(h, nullptr, nullptr, &ft);
  CloseHandle(h);
}

// The steps build on each other: each identity of Prog.OCX is compared with the one before, so the
// writes and time changes between them must keep their order.
void file_system_checks(const std::string& dir) {
  const file_system files;
  const std::string prog = dir + "\\Prog.OCX";
  write(prog, "x");
  make_dir(dir + "\\sub");
  check(files.file_exists(prog), "a file exists");
  check(files.file_exists(dir + "/prog.ocx"), "in another letter case, with \"/\"");
  check(files.file_exists(dir + "\\sub\\..\\.\\Prog.OCX"), "\".\" and \"..\" applied");
  check(!files.file_exists(dir + "\\sub"), "a folder is no file");
  check(!files.file_exists(dir + "\\nada.ocx"), "a missing file");
  check(!files.file_exists(dir + "\\CON"), "a device name");
  // Code that passed the path on as a C string would stop at the NUL and find the existing
  // Prog.OCX.
  check(!files.file_exists(prog + std::string(1, '\0') + "x"), "a NUL inside a path");
  check(files.resolve(dir + "\\sub").has_value(), "a folder resolves");

  // An odd number of seconds, which a time rounded to DOS precision would not return.
  set_mtime(prog, 1'766'135'107);
  check_eq(files.last_write_time(prog), std::optional<std::time_t>(1'766'135'107),
           "last-write time");
  set_mtime(prog, 100'000'001);
  check_eq(files.last_write_time(prog), std::optional<std::time_t>(100'000'001),
           "last-write time before 1980");

  // The baseline, taken with the mtime just set. The same mtime is put back after each later
  // change, so it can't be what tells the versions apart.
  const auto first = files.identity(prog);
  check(first.has_value(), "an identity");
  check_eq(files.identity(prog), first, "the same identity while unchanged");
  check(!files.identity(dir + "\\sub").has_value(), "no identity for a folder");
  check(first && first->size == 1 && first->volume != 0, "identity size and volume");
  if (first) {
    check_eq(first->mtime_ns, std::int64_t{100'000'001} * 1'000'000'000, "identity mtime");
  }
  // Again one byte with the same mtime, so the identity must differ in something besides size and
  // time.
  write(prog, "y");
  set_mtime(prog, 100'000'001);
  const auto rewritten = files.identity(prog);
  check(rewritten && rewritten != first, "a rewrite with size and mtime kept changes the identity");
  write(dir + "\\new.ocx", "z");
  // The moved file keeps its own index and takes over the name, so the same path now leads to
  // another file_id.
  MoveFileExW(wide(dir + "\\new.ocx").c_str(), wide(prog).c_str(), MOVEFILE_REPLACE_EXISTING);
  set_mtime(prog, 100'000'001);
  const auto replaced = files.identity(prog);
  check(replaced && rewritten && replaced->file_id != rewritten->file_id,
        "a replacement by rename has another file index");

  write(dir + "\\five.ini", "12345");
  // The bound is inclusive: five bytes fit a bound of 5. With 4 the result is nothing at all, not
  // the first four bytes.
  check_eq(files.read_whole(dir + "\\five.ini", 5), std::optional<std::string>("12345"),
           "a whole file");
  check(!files.read_whole(dir + "\\five.ini", 4), "a whole file over its bound");
  check(!files.read_whole(dir + "\\sub", 100), "a folder is not read");
  const auto file = files.open(dir + "\\five.ini");
  char two[2] = {};
  // Offsets 3 and 4 are the last two bytes, "45". The same length from offset 4 would need a sixth
  // byte, and the read fails instead of returning one.
  check(file && file->size() == 5 && file->read_at(3, 2, two) && std::string(two, 2) == "45",
        "a range read");
  check(file && !file->read_at(4, 2, two), "a range past the end");
  check(!files.open(dir + "\\sub"), "a folder does not open");

  // Longer than MAX_PATH: made through "\\?\", found through the plain form.
  std::string deep = dir;
  // Each pass adds 35 characters, 280 in all, which exceeds MAX_PATH (260) whatever the temporary
  // folder is. Folders are made level by level because each needs its parent.
  for (int i = 0; i < 8; ++i) {
    deep += "\\carpeta_de_nombre_bastante_largo_" + std::to_string(i);
    make_dir(deep);
  }
  const std::string long_file = deep + "\\Control.OCX";
  // The two version quadruples differ, so reading the wrong one would show.
  write(long_file, testing::make_versioned_pe({14, 0, 0, 5}, {15, 0, 0, 0}));
  // Checks the premise of the lines below: with a shorter path they would pass without testing
  // anything about length.
  check(long_file.size() > MAX_PATH, "the long path is long");
  check(files.file_exists(long_file), "a file beyond MAX_PATH exists");
  check(files.identity(long_file).has_value(), "a file beyond MAX_PATH has an identity");
  const auto version = read_file_version_at(files, long_file);
  check(version && version_text(*version) == "14.0.0.5", "a version beyond MAX_PATH");
}

void version_checks(const std::string& dir) {
  const file_system files;
  // 300 and 4000 do not fit in a byte, so a reader that narrowed the parts would be caught.
  const std::string pe = testing::make_versioned_pe({1, 2, 300, 4000}, {5, 6, 7, 8}, true);
  write(dir + "\\whole.dll", pe);
  write(dir + "\\cut.dll", pe.substr(0, pe.size() / 2));
  testing::pe_layout looping;
  // A reader that followed this structure without a limit would never return, so coming back at
  // all is part of the check.
  looping.fault = testing::pe_fault::loop_to_root;
  write(dir + "\\loop.dll", testing::make_pe(looping));
  const auto whole = read_file_version_at(files, dir + "\\whole.dll");
  check(whole && version_text(*whole) == "1.2.300.4000", "a version through ReadFile");
  check(!read_file_version_at(files, dir + "\\cut.dll"), "a truncated PE file has none");
  check(!read_file_version_at(files, dir + "\\loop.dll"), "a looping PE file has none");
  check(!read_file_version_at(files, dir + "\\nada.dll"), "a missing file has none");
}

// A PE image ("PE\0\0" where e_lfanew points); Wine's 16-bit stubs among the system's files
// are NE images, whose version resources only the system reads.
bool is_pe_image(const file_system& files, const std::string& path) {
  const auto file = files.open(path);
  char dos[64], signature[4];
  // A file shorter than 64 bytes fails the read and counts as no PE image.
  if (!file || !file->read_at(0, sizeof dos, dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
  std::uint32_t lfanew = 0;
  // Assembles the little-endian offset from its highest byte, 0x3f, down to 0x3c: bytes 80 00 00
  // 00 give 0x80. The cast keeps bytes from 0x80 up from being sign-extended.
  for (int i = 3; i >= 0; --i) lfanew = lfanew << 8 | static_cast<unsigned char>(dos[0x3c + i]);
  // An offset beyond the end of the file makes read_at fail, so a damaged header gives false.
  return file->read_at(lfanew, sizeof signature, signature) &&
         std::string_view(signature, 4) == std::string_view("PE\0\0", 4);
}

// The project's reader and the system's version functions agree on the system's own PE files.
void agrees_with_the_system() {
  const file_system files;
  wchar_t system_dir[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH + 1);
  const std::wstring folder(system_dir, n);
  WIN32_FIND_DATAW found{};
  // This call already delivers the first file, which is why the loop tests its condition at the
  // end.
  HANDLE search = FindFirstFileW((folder + L"\\*.dll").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    check(false, "the system folder lists its DLLs");
    return;
  }
  int compared = 0, with_version = 0;
  do {
    const std::wstring path = folder + L"\\" + found.cFileName;
    // In a do-while loop, continue jumps to the condition, so the next file is still fetched;
    // skipped files do not count towards the 400.
    if (!is_pe_image(files, utf8(path))) continue;
    // Stays empty when any of the system's calls fails or finds no version; the project's reader
    // must then find none either.
    std::optional<file_version> system;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size != 0) {
      std::vector<char> block(size);
      VS_FIXEDFILEINFO* fixed = nullptr;
      UINT length = 0;
      // The order matters: the block has to be filled before it is queried, and the pointer
      // obtained leads into the block, so the numbers are copied out while it lives.
      if (GetFileVersionInfoW(path.c_str(), 0, size, block.data()) &&
          VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) &&
          fixed != nullptr && length != 0) {
        // Each DWORD packs two 16-bit parts: 0x00010002 in the MS half stands for 1.2.
        system = file_version{HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                              HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
      }
    }
    const auto ours = read_file_version_at(files, utf8(path));
    check(ours == system, "the system's reading of " + utf8(path));
    ++compared;
    if (system) ++with_version;
  } while (compared < 400 && FindNextFileW(search, &found));
  FindClose(search);
  std::printf("version readings compared with the system's: %d files, %d with a version\n",
              compared, with_version);
  // Two empty readings count as agreement, so without this minimum the comparison could pass
  // without one version having been read.
  check(with_version > 10, "system files with a version were compared");
}

void profile_checks(const std::string& dir) {
  const file_system files;
  const auto ansi = code_page::ansi();
  const std::string ini = dir + "\\ardeno.ini";
  write(ini, "[website]\r\npath=D:\\Sitios\\Erp\r\n[Viewer]\r\nType=wpf\r\nLong=" +
                 std::string(3000, 'a') + "\r\n");
  // The default is "", so a missing key and a missing file both read as an empty string.
  const auto read = [&](const char* section, const char* key, const std::string& file) {
    return get_private_profile_string(files, *ansi, section, key, "", file);
  };
  check_eq(read("WebSite", "Path", ini), std::string("D:\\Sitios\\Erp"),
           "section and key in any case");
  check_eq(read("viewer", "TYPE", ini), std::string("wpf"), "another section");
  // The file holds 3000 characters; the reader returns the first 2047 and does not fail.
  check_eq(read("Viewer", "Long", ini), std::string(2047, 'a'), "a value cut to 2047");
  check_eq(read("Viewer", "Nada", ini), std::string(), "a missing key");
  check_eq(read("WebSite", "Path", dir + "\\nada.ini"), std::string(), "a missing file");
  check_eq(get_private_profile_string(files, *ansi, "WebSite", "Nada", "dflt  ", ini),
           std::string("dflt"), "the default, trailing blanks stripped");
}

void code_page_checks() {
  const auto ansi = code_page::ansi();
  // The ANSI page depends on the machine, so it is printed for the log and only its name is
  // checked to be non-empty.
  std::printf("ANSI code page %u: %s\n", GetACP(), ansi->name().c_str());
  check(!ansi->name().empty(), "the ANSI code page has a name");
  // Compares what open returns, not names: two aliases of one page must give the same object.
  check(code_page::open("cp1252") == code_page::open("windows-1252"), "windows-1252 is shared");
  const auto central = code_page::open("windows-1250");
  check_eq(central->name(), std::string("windows-1250"), "the name as given");
  // In this page 0x8A is U+0160 and 0xE8 is U+010D, each two bytes long in UTF-8.
  check_eq(central->widen("\x8A\xE8"), std::string("\xC5\xA0\xC4\x8D"), "1250 widens");
  check_eq(central->narrow("\xC5\xA0\xC4\x8D\xE2\x82\xAC"), std::string("\x8A\xE8\x80"),
           "1250 narrows");
  // The second character is an A with a macron, which a best-fit conversion could turn into a
  // plain "A". Each character gives one "?", whatever its length in bytes.
  check_eq(central->narrow("\xE4\xB8\xAD\xC4\x80"), std::string("??"),
           "a character the page lacks is \"?\", never a look-alike");
  // The literal is split because a hex escape would otherwise swallow the "b". The letters around
  // the bad byte must survive.
  check_eq(central->narrow("a\xFF"
                           "b"),
           std::string("a?b"), "ill-formed UTF-8 is \"?\"");
  const auto japanese = code_page::open("Shift_JIS");
  check_eq(japanese->narrow(japanese->widen("\x93\xFA\x96\x7B")), std::string("\x93\xFA\x96\x7B"),
           "a double-byte page round-trips");
  // Stays false if open returns normally. An exception of another type is not caught here and ends
  // the run through main.
  bool refused = false;
  try {
    code_page::open("no-such-page");
  } catch (const std::invalid_argument&) {
    refused = true;
  }
  check(refused, "an unknown page is refused");
}

void date_checks() {
  // 2025-12-19 09:05:07 UTC, and the second after the local midnight of that day.
  const std::time_t when = 1'766'135'107;
  const auto local = local_time_of(when);
  check(local.has_value(), "a local time");
  if (!local) return;
  // The text varies with the regional settings, so it is printed, and only its shape is checked
  // below.
  const std::string stamp = format_date_stamp(when, "", "");
  std::printf("date stamp of %lld: %s\n", static_cast<long long>(when), stamp.c_str());
  check(stamp.find(' ') == std::string::npos && stamp.find('_') != std::string::npos,
        "date and time joined by \"_\"");
  check(local->tm_sec % 2 == 0, "DOS seconds are even");
  // The local time of an even second is exact; one second after its midnight reads as 00:00:00.
  const auto exact = local_time_of(when - 1);
  // The moment ends in :07 and the one before it in :06. Both must read as 6, because the odd
  // second is rounded down.
  check(exact && exact->tm_sec == local->tm_sec, "seconds rounded down to even");
  if (!exact) return;
  // Takes the time of day off the even second, whose fields are exact, then adds one. In UTC,
  // 09:05:06 is 32706 seconds, so 1766135106 becomes 1766102400 and the result 1766102401.
  const std::time_t midnight =
      when - 1 - (exact->tm_hour * 3600 + exact->tm_min * 60 + exact->tm_sec) + 1;
  const std::string date_only = format_date_stamp(midnight, "", "");
  std::printf("date stamp one second after midnight: %s\n", date_only.c_str());
  check(date_only.find('_') == std::string::npos, "the time is left out at midnight");
  // Both moments fall on the same local day, so the full stamp must begin with the date-only one.
  check(stamp.starts_with(date_only), "the same date");
  bool refused = false;
  try {
    format_date_stamp(100'000'000, "", "");  // 1973: no DOS date
  } catch (const std::exception& e) {
    // The text is compared as well, so an exception thrown for another reason leaves the flag
    // false.
    refused = std::string(e.what()) == "Invalid argument to date encode";
  }
  check(refused, "a time before 1980 fails as the date encode does");

  // The Date field's and the logs' calendars: UTC exactly, and local time whose fields are
  // UTC's at the moment shifted by the offset it gives.
  const auto utc = utc_calendar_of(784'111'777);
  // The calendar fields count years from 1900 and months from 0, so 94 and 10 mean November 1994;
  // weekday 0 is Sunday.
  check(utc && utc->tm_year == 94 && utc->tm_mon == 10 && utc->tm_mday == 6 && utc->tm_wday == 0 &&
            utc->tm_hour == 8 && utc->tm_min == 49 && utc->tm_sec == 37,
        "UTC of 784111777 is Sun, 06 Nov 1994 08:49:37");
  const auto in_zone = local_calendar_of(when);
  check(in_zone.has_value(), "a local calendar time");
  if (!in_zone) return;
  std::printf("local offset: %ld s\n", in_zone->utc_offset_seconds);
  // Adding the offset and reading the sum as UTC must give the local fields: with -21600, 09:05:07
  // becomes 03:05:07. The odd second has to survive here, unlike in local_time_of.
  const auto shifted = utc_calendar_of(when + in_zone->utc_offset_seconds);
  check(in_zone->utc_offset_seconds % 60 == 0 && shifted &&
            shifted->tm_mday == in_zone->time.tm_mday &&
            shifted->tm_hour == in_zone->time.tm_hour && shifted->tm_min == in_zone->time.tm_min &&
            shifted->tm_sec == in_zone->time.tm_sec,
        "local time is UTC shifted by its offset");
}

}  // namespace

int main() {
  wchar_t temp[MAX_PATH + 1];
  // The length returned leaves out the terminator, and the path ends in a backslash, so the folder
  // name can be appended directly.
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  std::string dir =
      utf8(std::wstring(temp, n)) + "agn_platform_" + std::to_string(GetCurrentProcessId());
  // Has to come before the checks, since write creates files but no folders.
  make_dir(dir);
  // The groups share only the folder and use different file names in it. An exception skips the
  // groups that remain but still counts as a failure, so the run can't end as a pass.
  try {
    file_system_checks(dir);
    version_checks(dir);
    agrees_with_the_system();
    profile_checks(dir);
    code_page_checks();
    date_checks();
  } catch (const std::exception& e) {
    std::printf("FAIL exception: %s\n", e.what());
    ++failures;
  }
  std::printf("%s: %d failure(s)\n", failures == 0 ? "PASS" : "FAIL", failures);
  return failures;
}
