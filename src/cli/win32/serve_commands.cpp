// On Windows IIS serves the module through AGnGener.dll (docs/IIS.md); the embedded server,
// FastCGI and CGI hosts wait on POSIX signals and sockets, so agngener.exe names that.
#include <iostream>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "platform/exit_status.h"

namespace agn {

namespace {

int posix_only(std::string_view command, std::ostream& err) {
  err << "agngener: " << command << " is not built for Windows; IIS serves AGnGener.dll"
      << std::endl;
  return exit_failed;
}

}  // namespace

std::string listen_address_mistake(const std::string&) {
  return {};  // serve and fcgi say that they are not built here
}

std::string fcgi_address_mistake(const std::string&) {
  return {};
}

int serve(const site_flags&, const serve_flags&, std::ostream&, std::ostream& err) {
  return posix_only("serve", err);
}
int fcgi(const site_flags&, const fcgi_flags&, std::ostream&, std::ostream& err) {
  return posix_only("fcgi", err);
}
int cgi(const site_flags&, const char* const*, std::ostream&, std::ostream& err) {
  return posix_only("cgi", err);
}

}  // namespace agn
