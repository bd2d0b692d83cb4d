// Standard error's kind on Windows: a console or not; there is no journal to write to.
#include "platform/standard_streams.h"

#include <io.h>

#include <cstdio>

namespace agn {

bool standard_error_is_terminal() {
  return ::_isatty(::_fileno(stderr)) != 0;
}

bool standard_error_is_journal() {
  return false;
}

}  // namespace agn
