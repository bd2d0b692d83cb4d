/*
 * Takes over a listening socket passed in at descriptor 3, after checking the process id and count
 * in the environment, which is cleared whatever the outcome.
 */
#include "hosts/common/posix/socket_activation.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace agn {

namespace {

constexpr int first_listen_fd = 3;  // SD_LISTEN_FDS_START

// The whole text must be one decimal number: "12a", an empty string and a value too large for long
// give -1, as a missing variable does.
long number_in(const char* text) {
  if (text == nullptr) return -1;
  const std::string_view view(text);
  long value = -1;
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  return ec == std::errc() && end == view.data() + view.size() ? value : -1;
}

}  // namespace

int inherited_listen_socket() {
  const long pid = number_in(std::getenv("LISTEN_PID"));
  const long count = number_in(std::getenv("LISTEN_FDS"));
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (pid != static_cast<long>(getpid()) || count < 1) return -1;
  const int flags = fcntl(first_listen_fd, F_GETFD);
  if (flags < 0) return -1;
  fcntl(first_listen_fd, F_SETFD, flags | FD_CLOEXEC);
  return first_listen_fd;
}

}  // namespace agn
