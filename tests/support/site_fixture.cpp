/*
 * Creates a temporary folder that stands for drive C: and fills it with INI files and components.
 * Its paths on disk and the C:\Sitios paths in the INI text name the same folders, joined by the
 * drive mapping that environment() sets up. The folder lives as long as the fixture, so an
 * environment must not be used to reach files after the fixture is gone.
 */
#include "site_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>

#include "pe_writer.h"

namespace agn::testing {

namespace fs = std::filesystem;

site_fixture::site_fixture() {
  std::string pattern = (fs::temp_directory_path() / "agn-site-XXXXXX").string();
  // mkdtemp replaces the X's in place and creates the folder, so the string needs writable storage
  // and afterwards holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directories(erp_root());
  fs::create_directories(hr_root());
}

site_fixture::~site_fixture() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void site_fixture::write_ardeno_ini(std::string_view text) {
  write_file(drive_c() + "/ardeno.ini", text);
}

void site_fixture::write_pelvor_ini(std::string_view text) {
  write_file(drive_c() + "/pelvor.ini", text);
}

void site_fixture::write_default_inis(std::string_view viewer_type) {
  write_ardeno_ini("[WebSite]\r\nPath=C:\\Sitios\\Erp\r\n");
  std::string hr = "[WebSite]\r\nPath=C:\\Sitios\\Rh\r\n";
  // An empty viewer type leaves out the whole section rather than writing an empty value.
  if (!viewer_type.empty()) hr += "[Viewer]\r\nType=" + std::string(viewer_type) + "\r\n";
  write_pelvor_ini(hr);
}

void site_fixture::add_versioned(const std::string& relative, const file_version& version) {
  // Unlike the file versions used in tests, so reading the wrong field shows.
  const file_version product = {9, 8, 7, 6};
  write_file(root_ + "/" + relative, make_versioned_pe(version, product));
}

void site_fixture::add_plain(const std::string& relative, std::string_view bytes) {
  write_file(root_ + "/" + relative, bytes);
}

void site_fixture::remove(const std::string& relative) {
  fs::remove(root_ + "/" + relative);
}

void site_fixture::set_mtime(const std::string& relative, std::time_t when) {
  // Access and modification time both get the same whole second.
  const timespec times[2] = {{when, 0}, {when, 0}};
  if (utimensat(AT_FDCWD, (root_ + "/" + relative).c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat failed for " + relative);
  }
}

host_environment site_fixture::environment() const {
  host_environment env;
  env.ansi = code_page::open("windows-1252");
  env.files.map_drive('C', drive_c());
  return env;
}

request_data make_request(const request_line& line) {
  request_data data;
  data.url = line.url;
  data.path_info = line.path_info;
  data.query = line.query;
  data.http_host = line.host;
  data.server_port = line.port;
  return data;
}

std::time_t utc_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, so the result does not depend on the machine's time zone.
  return timegm(&tm);
}

std::string body_text(const http_answer& answer) {
  return code_page::open("windows-1252")->widen(answer.body);
}

std::string crlf_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (const std::string_view line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

}  // namespace agn::testing
