// Writes to a file that queue no change notice, as some programs make them: Linux native AIO
// (io_submit) and stores through a shared memory mapping. For the tests of the change notices.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace agn::testing {

// Writes bytes at offset of the file at path with one IOCB_CMD_PWRITE through io_submit and
// waits for it; throws when the kernel refuses.
void aio_write(const std::string& path, std::string_view bytes, std::size_t offset = 0);

// The file at path mapped MAP_SHARED, whole; each write stores bytes at offset through the
// mapping, which the kernel writes back later.
class shared_mapping {
 public:
  explicit shared_mapping(const std::string& path);
  ~shared_mapping();
  shared_mapping(const shared_mapping&) = delete;
  shared_mapping& operator=(const shared_mapping&) = delete;

  void write(std::string_view bytes, std::size_t offset = 0);

 private:
  char* base_;
  std::size_t size_;
};

}  // namespace agn::testing
