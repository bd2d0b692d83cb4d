/*
 * Changes existing files by two routes other than a plain write call: kernel asynchronous I/O and
 * a shared memory mapping. Neither creates a file, and failures are thrown as exceptions.
 */
#include "unnoticed_writes.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace agn::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

void aio_write(const std::string& path, std::string_view bytes, std::size_t offset) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + path);
  // io_setup requires the context to be zero on entry.
  aio_context_t context = 0;
  if (syscall(SYS_io_setup, 1, &context) != 0) {
    ::close(fd);
    fail("io_setup");
  }
  iocb block{};
  block.aio_lio_opcode = IOCB_CMD_PWRITE;
  block.aio_fildes = static_cast<std::uint32_t>(fd);
  block.aio_buf = reinterpret_cast<std::uint64_t>(bytes.data());
  block.aio_nbytes = bytes.size();
  block.aio_offset = static_cast<std::int64_t>(offset);
  iocb* blocks[] = {&block};
  io_event done{};
  // Waits without a timeout for the one event, so the caller's bytes are no longer needed on
  // return. The event's result is the byte count, and a short write counts as failure.
  const bool written = syscall(SYS_io_submit, context, 1, blocks) == 1 &&
                       syscall(SYS_io_getevents, context, 1, 1, &done, nullptr) == 1 &&
                       done.res == static_cast<std::int64_t>(bytes.size());
  // Kept aside because the two cleanup calls may overwrite errno before fail reads it.
  const int code = errno;
  syscall(SYS_io_destroy, context);
  ::close(fd);
  errno = code;
  if (!written) fail("io_submit " + path);
}

shared_mapping::shared_mapping(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fail("open " + path);
  struct stat st;
  // An empty file is refused, since mmap does not accept a length of zero.
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    fail("fstat " + path);
  }
  size_ = static_cast<std::size_t>(st.st_size);
  void* at = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);  // the mapping keeps the file
  if (at == MAP_FAILED) fail("mmap " + path);
  base_ = static_cast<char*>(at);
}

shared_mapping::~shared_mapping() {
  ::munmap(base_, size_);
}

void shared_mapping::write(std::string_view bytes, std::size_t offset) {
  // Comparing with the remaining space avoids an overflowing sum: in a 10-byte mapping, 3 bytes at
  // offset 8 exceed the 2 left and throw.
  if (offset > size_ || bytes.size() > size_ - offset)
    throw std::out_of_range("a write past the mapping's end");
  std::memcpy(base_ + offset, bytes.data(), bytes.size());
}

}  // namespace agn::testing
