#include "hosts/common/log_file.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace agn {

namespace {

std::unique_ptr<std::ofstream> open_for_appending(const std::string& name) {
  return std::make_unique<std::ofstream>(name, std::ios::app | std::ios::binary);
}

}  // namespace

log_file::log_file(std::string name, std::string_view what) : name_(std::move(name)) {
  errno = 0;
  file_ = open_for_appending(name_);
  if (!*file_) {
    // The stream keeps no reason; the C library's, when the open left one, is the system's.
    const int code = errno;
    std::string message = "cannot open the " + std::string(what) + " \"" + name_ + "\"";
    if (code != 0) message += ": " + std::generic_category().message(code);
    throw std::runtime_error(message);
  }
}

bool log_file::reopen() {
  auto file = open_for_appending(name_);
  if (!*file) return false;
  file_ = std::move(file);
  return true;
}

}  // namespace agn
