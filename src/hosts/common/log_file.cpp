#include "hosts/common/log_file.h"

#include <stdexcept>

namespace agn {

namespace {

std::unique_ptr<std::ofstream> open_for_appending(const std::string& name) {
  return std::make_unique<std::ofstream>(name, std::ios::app | std::ios::binary);
}

}  // namespace

log_file::log_file(std::string name, std::string_view what)
    : name_(std::move(name)), file_(open_for_appending(name_)) {
  if (!*file_) {
    throw std::runtime_error("cannot open the " + std::string(what) + " \"" + name_ + "\"");
  }
}

bool log_file::reopen() {
  auto file = open_for_appending(name_);
  if (!*file) return false;
  file_ = std::move(file);
  return true;
}

}  // namespace agn
