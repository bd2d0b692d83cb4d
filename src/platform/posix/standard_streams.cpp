// Standard error's kind on POSIX: isatty, and the journal's stream named by JOURNAL_STREAM.
#include "platform/standard_streams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace agn {

bool standard_error_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

bool standard_error_is_journal() {
  const char* journal = std::getenv("JOURNAL_STREAM");
  if (journal == nullptr) return false;
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(journal, "%llu:%llu", &dev, &ino) != 2) return false;
  return dev == static_cast<unsigned long long>(st.st_dev) &&
         ino == static_cast<unsigned long long>(st.st_ino);
}

}  // namespace agn
