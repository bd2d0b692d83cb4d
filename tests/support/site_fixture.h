// A site laid out in a temporary folder for one test: drive C: with the two INI files, the
// ERP and HR site roots, version-carrying files, and a way to run a request through the
// module the way a host does.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "framework/host_environment.h"
#include "platform/file_version.h"
#include "shell/application.h"

namespace agn::testing {

class site_fixture {
 public:
  site_fixture();
  ~site_fixture();
  site_fixture(const site_fixture&) = delete;
  site_fixture& operator=(const site_fixture&) = delete;

  const std::string& root() const { return root_; }  // the POSIX folder of the whole site
  std::string drive_c() const { return root_ + "/c"; }
  std::string erp_root() const { return root_ + "/c/Sitios/Erp"; }  // C:\Sitios\Erp
  std::string hr_root() const { return root_ + "/c/Sitios/Rh"; }    // C:\Sitios\Rh

  // The INI files (text as written; the site roots by default).
  void write_ardeno_ini(std::string_view text);
  void write_pelvor_ini(std::string_view text);
  void write_default_inis(std::string_view viewer_type = "wpf");

  // A file under the site folder (path relative to root()), versioned or plain.
  void add_versioned(const std::string& relative, const file_version& version);
  void add_plain(const std::string& relative, std::string_view bytes);
  void remove(const std::string& relative);
  void set_mtime(const std::string& relative, std::time_t when);

  host_environment environment() const;

 private:
  std::string root_;
};

// One request run as a host runs it: URL variable, path information, raw query, host header
// and port.
struct request_line {
  std::string path_info{};
  std::string query{};
  std::string host = "srv:8080";
  std::string port = "8080";
  std::string url = "/ardenocgi/AGnGener.dll";
};

request_data make_request(const request_line& line);

// A UTC calendar time as a time_t.
std::time_t utc_time(int year, int month, int day, int hour, int minute, int second);

// The body of an answer as UTF-8 text (windows-1252 on the wire).
std::string body_text(const http_answer& answer);

// A page's lines joined with CR LF, each line followed by it, as the producers write them.
std::string crlf_lines(std::initializer_list<std::string_view> lines);

}  // namespace agn::testing
