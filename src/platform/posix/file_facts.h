// The facts of a file found on a POSIX host: its identity, with a digest of its content where the
// file system's identity cannot see a change of the bytes, and its reads.
//
// Private to platform/posix: the file system's queries (file_system.cpp) take them from here.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace agn::posix {

// The identity of the regular file at posix_path whose stat is st, with its content digest
// where the file system's identity cannot see a change of the bytes.
file_identity file_identity_of(const std::string& posix_path, const struct stat& st);

class posix_file final : public readable_file {
 public:
  posix_file(int fd, std::uint64_t size, std::string_view path)
      : fd_(fd), size_(size), path_(path) {}
  ~posix_file() override { ::close(fd_); }
  posix_file(const posix_file&) = delete;
  posix_file& operator=(const posix_file&) = delete;

  std::uint64_t size() const override { return size_; }

  bool read_at(std::uint64_t offset, std::size_t n, char* dst) const override;

  int fd() const { return fd_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::string path_;  // the module's, for the share watch
};

// The regular file at posix_path opened for reading, or nothing; path is the module's.
std::unique_ptr<posix_file> open_posix(const std::string& posix_path, std::string_view path);

}  // namespace agn::posix
