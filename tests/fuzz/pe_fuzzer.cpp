// Feeds arbitrary bytes to the version-resource reader, from memory and through a file
// descriptor, and requires both readers to agree: no input may crash, hang or allocate
// without bound, and the piecewise file reader must see what the in-memory one sees.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/file_version.h"

namespace {

// One in-memory file reused across inputs; /proc/self/fd gives it a path.
int input_file() {
  static const int fd = memfd_create("pe_fuzzer_input", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto from_memory = agn::read_file_version(bytes);
  if (from_memory) (void)agn::version_text(*from_memory);

  const int fd = input_file();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    return 0;  // no file to compare with; the memory reader has still run
  }
  const auto from_file =
      agn::read_file_version_at(agn::file_system{}, "/proc/self/fd/" + std::to_string(fd));
  if (from_file != from_memory) {
    std::fprintf(stderr, "file reader and memory reader disagree\n");
    std::abort();
  }
  return 0;
}
